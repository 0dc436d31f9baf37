// The own-zone registrations: a fixed table made at start, behind one lock.
// Every function here takes the lock for its whole run and calls nothing that
// could block, so the query threads never wait long for the station link.
#include "dnsregd.h"

#include <pthread.h>
#include <cstring>
#include <ctime>

namespace {

struct entry {
    char label[DR_LABEL_MAX + 1];   // lower case; empty means free
    std::uint32_t addr;             // network order
};

entry table[DR_TABLE_SIZE];
std::uint32_t serial;
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

bool same_label(const char *stored, const char *label, std::size_t len)
{
    if (std::strlen(stored) != len)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        char c = label[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (stored[i] != c)
            return false;
    }
    return true;
}

// The entry of label, else a free one, else nullptr. Lock held.
entry *find_slot(const char *label, std::size_t len)
{
    entry *free_slot = nullptr;
    for (entry &e : table) {
        if (e.label[0] == '\0') {
            if (!free_slot)
                free_slot = &e;
        } else if (same_label(e.label, label, len)) {
            return &e;
        }
    }
    return free_slot;
}

} // namespace

void dr_table_start()
{
    serial = std::uint32_t(std::time(nullptr));
}

int dr_table_put(const char *label, std::uint32_t addr)
{
    std::size_t len = std::strlen(label);
    if (len == 0 || len > DR_LABEL_MAX)
        return -1;
    pthread_mutex_lock(&table_lock);
    entry *e = find_slot(label, len);
    if (e) {
        std::memcpy(e->label, label, len + 1);
        e->addr = addr;
        ++serial;
    }
    pthread_mutex_unlock(&table_lock);
    return e ? 0 : -1;
}

bool dr_table_get(const char *label, std::size_t len, std::uint32_t *addr)
{
    bool found = false;
    pthread_mutex_lock(&table_lock);
    for (const entry &e : table) {
        if (e.label[0] != '\0' && same_label(e.label, label, len)) {
            *addr = e.addr;
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&table_lock);
    return found;
}

std::uint32_t dr_table_serial()
{
    pthread_mutex_lock(&table_lock);
    std::uint32_t s = serial;
    pthread_mutex_unlock(&table_lock);
    return s;
}
