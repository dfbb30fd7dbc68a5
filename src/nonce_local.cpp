// SPDX-License-Identifier: MIT
// A nonce table of this process alone, for when the device's table cannot
// be used (a planted directory or file, a full /run, a failed mapping):
// nonces are then per process, as they are when no other process shares
// the table. Anonymous memory, touched only as slots are used; a forked
// child gets a copy of its own.
#include <sys/mman.h>

#include "nonce_state.h"

namespace http_auth {

int open_local_table(NonceTable &t, uint32_t now) {
    const size_t size = table_file_size(kLocalSlots);
    void *map =
        nonce_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        return -1;
    }
    t.map = map;
    t.map_size = size;
    t.records = static_cast<nonce_item *>(map);
    t.control = reinterpret_cast<TableControl *>(static_cast<char *>(map) +
                                                 static_cast<size_t>(kLocalSlots) * kRecordSize);
    t.slots = kLocalSlots;
    t.shared = false;
    table_mark_created(t, now);
    return 0;
}

}  // namespace http_auth
