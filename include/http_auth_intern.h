// SPDX-License-Identifier: MIT
/*
 * http_auth internal interface: the functions and records that the library's
 * modules share and export for device programs and tests. They are part of
 * the library's ABI, but ordinary HTTP programs need only http_auth.h.
 *
 * Functions whose comment names global_mutex_intern take the recursive
 * library mutex themselves; callers may already hold it.
 */
#ifndef HTTP_AUTH_INTERN_H
#define HTTP_AUTH_INTERN_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "http_auth.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sizes of the fixed records ---------------------------------------- */

#define HTTP_AUTH_MD5_LEN 16         /* raw digest */
#define HTTP_AUTH_HASHHEX_SIZE 33    /* 32 hex digits and NUL */
#define HTTP_AUTH_NONCE_LEN 46       /* characters of a server nonce */
#define HTTP_AUTH_NONCE_SIZE 47      /* with its NUL */
#define HTTP_AUTH_USER_NAME_SIZE 129 /* 128 characters and NUL */
#define HTTP_AUTH_REALM_SIZE 40      /* 39 characters and NUL */
#define HTTP_AUTH_NC_SLOTS 100       /* nonce-count window */

/* ---- Library core -------------------------------------------------------- */

/* The one recursive mutex that guards all library state (statically
 * initialised), and the once-control of mutex_init_intern. */
HTTP_AUTH_EXPORT extern pthread_mutex_t global_mutex_intern;
HTTP_AUTH_EXPORT extern pthread_once_t once_ctrl_intern;
HTTP_AUTH_EXPORT void mutex_init_intern(void);

/* Realm text of this process (environment variable "realm" at first use,
 * else the built-in default), at most 39 characters. */
HTTP_AUTH_EXPORT const char *get_realm_string_intern(void);

/* Device serial number, truncated to target_size - 1 characters. */
HTTP_AUTH_EXPORT void get_serial_number_intern(char *target,
                                               size_t target_size);

/* Capacity after growing a cache of capacity n: 4 for 0, else
 * (n + 1) * 3 / 2. */
HTTP_AUTH_EXPORT uint32_t calculate_increased_dim_intern(uint32_t n);

/* ---- Parsing and appending ----------------------------------------------- */

HTTP_AUTH_EXPORT http_auth_result get_hex_val_intern(const char *header,
                                                     const char *name,
                                                     char *scratch,
                                                     size_t scratch_size,
                                                     uint32_t *result);
/* CR of the first CRLF that is not a fold, or null. */
HTTP_AUTH_EXPORT const char *find_header_end_intern(const char *start);
HTTP_AUTH_EXPORT int is_lws_intern(const char *pos);
HTTP_AUTH_EXPORT const char *skip_lws_intern(const char *pos);
HTTP_AUTH_EXPORT http_auth_result target_add_intern(char *target,
                                                    size_t target_size,
                                                    const char *source,
                                                    size_t count);
HTTP_AUTH_EXPORT http_auth_result target_add_in_qt_intern(char *target,
                                                          size_t target_size,
                                                          const char *source,
                                                          size_t count);

/* ---- Base64 -----------------------------------------------------------------
 */

/* Both return the number of bytes written, or -1 when the target is too
 * small. Neither writes a terminating NUL. */
HTTP_AUTH_EXPORT int base64_encode_intern(char *target, size_t target_size,
                                          const unsigned char *source,
                                          size_t source_len);
HTTP_AUTH_EXPORT int base64_decode_intern(unsigned char *target,
                                          size_t target_size,
                                          const char *source,
                                          size_t source_len);

/* ---- System call wrappers (repeat while interrupted by a signal) ----------
 */

HTTP_AUTH_EXPORT int open_intern(const char *path, int flags);
HTTP_AUTH_EXPORT int open_intern_w_mode(const char *path, int flags,
                                        mode_t mode);
HTTP_AUTH_EXPORT FILE *fopen_intern(const char *path, const char *mode);
HTTP_AUTH_EXPORT int flock_intern(int fd, int operation);
HTTP_AUTH_EXPORT pid_t waitpid_intern(pid_t pid, int *status, int options);
HTTP_AUTH_EXPORT int dup2_intern(int old_fd, int new_fd);
HTTP_AUTH_EXPORT ssize_t read_intern(int fd, void *buffer, size_t length);
/* Made once: the descriptor or stream is gone whatever the result. */
HTTP_AUTH_EXPORT int close_intern(int fd);
HTTP_AUTH_EXPORT int fclose_intern(FILE *stream);

/* Seed for srandom from /dev/urandom (microseconds of the time of day when
 * it cannot be read). */
HTTP_AUTH_EXPORT uint32_t get_random_seed_intern(void);
/* Whole seconds since system start. */
HTTP_AUTH_EXPORT unsigned long get_uptime_intern(void);

/* ---- System user list (/etc/passwd) -----------------------------------------
 */

typedef struct user_entry {
    char *user_name;
    char *password; /* the encrypted password field, as in the record */
    struct user_entry *next;
} user_entry;

/* All take global_mutex_intern. A returned entry may only be used while
 * the caller holds the mutex. */
HTTP_AUTH_EXPORT int parse_passwd_intern(void);
HTTP_AUTH_EXPORT user_entry *find_user_intern(const char *name);
HTTP_AUTH_EXPORT void dump_users_intern(void);
HTTP_AUTH_EXPORT void free_user_list_intern(void);

/* ---- Digest password cache (/etc/httpd/digest_auth_passwd) -----------------
 */

typedef struct passw_dig_entry {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    char user_name[HTTP_AUTH_USER_NAME_SIZE]; /* empty: a free entry */
    char realm[HTTP_AUTH_REALM_SIZE];
} passw_dig_entry;

/* All take global_mutex_intern, except get_user_list_digest_intern, which
 * reads a copy of the cache that each change publishes (it takes the mutex
 * only while no copy could be made). */
HTTP_AUTH_EXPORT int init_user_digests_intern(void);
HTTP_AUTH_EXPORT int de_init_user_digests_intern(void);
HTTP_AUTH_EXPORT int read_passwd_dig_file_intern(void);
HTTP_AUTH_EXPORT int find_digest_user_intern(const char *user_name);
HTTP_AUTH_EXPORT int get_user_list_digest_intern(const char *user_name,
                                                 const char *realm,
                                                 unsigned char *ha1_target);
/* Makes this process read and write the digest password file at path
 * (copied; shorter than PATH_MAX) instead of the fixed one, or the fixed
 * one again for null; the cache is emptied and loaded from the new file at
 * its next use. For programs that maintain another tree's file
 * (http-auth-passwd -f); 0, or -1 for an empty or too long path. */
HTTP_AUTH_EXPORT int set_digest_file_intern(const char *path);

/* ---- MD5 (RFC 1321)
 * ---------------------------------------------------------- */

typedef struct {
    uint32_t state[4];
    uint32_t count[2]; /* bits taken, modulo 2^64, low word first */
    unsigned char buffer[64];
} MD5_CTX;

HTTP_AUTH_EXPORT void MD5Init_intern(MD5_CTX *context);
HTTP_AUTH_EXPORT void MD5Update_intern(MD5_CTX *context,
                                       const unsigned char *input,
                                       uint32_t length);
/* Writes the 16-byte digest, then zeroes the context. */
HTTP_AUTH_EXPORT void MD5Final_intern(unsigned char digest[16],
                                      MD5_CTX *context);
/* 16 bytes to 32 lowercase hex digits and a NUL (33 bytes written). */
HTTP_AUTH_EXPORT void byte_vect_to_hex_intern(const unsigned char *digest,
                                              char *text);
/* The first 32 characters of text to 16 bytes. */
HTTP_AUTH_EXPORT void hex_to_byte_vect_intern(const char *text,
                                              unsigned char *digest);

/* ---- Digest computations (RFC 2617 section 3.2.2) -------------------------
 */

HTTP_AUTH_EXPORT void calc_HA1_shared_secret_intern(const char *pszUserName,
                                                    const char *pszRealm,
                                                    const char *pszPassword,
                                                    unsigned char *target);
HTTP_AUTH_EXPORT void digest_calc_HA1_intern(
    const char *pszAlg, const char *pszUserName, const char *pszRealm,
    const char *pszPassword, const char *pszNonce, const char *pszCNonce,
    char *SessionKey);
HTTP_AUTH_EXPORT void dig_calc_HA1_w_hashed_passw_intern(
    const char *pszAlg, const char *pszNonce, const char *pszCNonce,
    const unsigned char *hashed_passw, char *SessionKey);
HTTP_AUTH_EXPORT void digest_calc_response_intern(
    const char *HA1, const char *pszNonce, const char *pszNonceCount,
    const char *pszCNonce, const char *pszQop, const char *pszMethod,
    const char *pszDigestUri, const char *HEntity, char *Response);

/* ---- Nonce service
 * ----------------------------------------------------------- */

/* One remembered nonce; the same 588 bytes form a record of the nonce
 * file. */
typedef struct nonce_item {
    uint32_t timestamp; /* issue time, seconds since system start */
    int32_t last_nc;    /* highest count accepted; 0 none; -1 no count */
    int32_t nc_slots[HTTP_AUTH_NC_SLOTS];
    char nonce_val[HTTP_AUTH_NONCE_SIZE];
    char user_name[HTTP_AUTH_USER_NAME_SIZE];
    char reserved[4];
} nonce_item;

/* Issues a new 46-character nonce into target (at least 47 bytes) and
 * remembers it. The nonce calls are thread-safe: they take the nonce
 * service's own mutex, never global_mutex_intern, which a caller may hold. */
HTTP_AUTH_EXPORT void get_new_nonce_val_intern(char *target);
/* nonce_count: the request's nc, or -1 without qop. Returns http_auth_ok,
 * http_auth_bad_nonce or http_auth_stale_nonce. */
HTTP_AUTH_EXPORT http_auth_result validate_nonce_intern(const char *user_name,
                                                        const char *nonce,
                                                        int32_t nonce_count);
/* Nonce lifetime in seconds, by the number of nonces queued. */
HTTP_AUTH_EXPORT uint32_t get_nonce_max_time_intern(void);

#ifdef __cplusplus
}
#endif

#endif /* HTTP_AUTH_INTERN_H */
