// SPDX-License-Identifier: MIT
/*
 * crypt_hash: prints a crypt(3) hash of the password read from standard
 * input (one line, newline removed), with a fresh random salt, for the
 * password field of an /etc/passwd line.
 *
 *   crypt_hash [PREFIX] < password      PREFIX: "$y$" (yescrypt, the
 *                                        default), "$6$", "$5$", ...
 *
 * The password is read from standard input rather than the command line so
 * that it never shows in a process listing.
 */
#include <crypt.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *prefix = argc > 1 ? argv[1] : "$y$";
    char password[256];
    if (argc > 2 || fgets(password, sizeof password, stdin) == NULL) {
        fputs("usage: crypt_hash [PREFIX] < password\n", stderr);
        return 2;
    }
    password[strcspn(password, "\n")] = '\0';

    /* A null random source: libxcrypt takes the salt bytes from the
     * operating system's generator. */
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 0, NULL, 0, setting, sizeof setting) == NULL) {
        perror("crypt_hash: crypt_gensalt_rn");
        return 1;
    }
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *hash = crypt_r(password, setting, &data);
    memset(password, 0, sizeof password);
    if (hash == NULL || hash[0] == '*') {
        fputs("crypt_hash: crypt failed\n", stderr);
        return 1;
    }
    puts(hash);
    return 0;
}
