// The own-zone registrations: a fixed table made at start, behind one lock.
// Every function here that takes the lock holds it for its whole run and calls
// nothing that could block, so the query threads never wait long for the
// station link. A registration is planned, saved to the zone file and only then
// committed, so no query ever sees a name that the file does not hold; planning
// and saving read the table without the lock, which is sound because the link
// thread is the table's only writer.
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

void dr_table_set_serial(std::uint32_t s)
{
    pthread_mutex_lock(&table_lock);
    serial = s;
    pthread_mutex_unlock(&table_lock);
}

int dr_table_plan(const char *label, std::uint32_t addr, dr_change *c)
{
    std::size_t len = std::strlen(label);
    if (len == 0 || len > DR_LABEL_MAX)
        return -1;
    entry *e = find_slot(label, len);
    if (!e)
        return -1;
    std::memcpy(c->label, label, len + 1);
    c->addr = addr;
    c->slot = std::size_t(e - table);
    c->had = e->label[0] != '\0';
    c->old_addr = c->had ? e->addr : 0;
    c->serial = serial + 1;
    return 0;
}

void dr_table_commit(const dr_change *c)
{
    pthread_mutex_lock(&table_lock);
    entry &e = table[c->slot];
    std::memcpy(e.label, c->label, sizeof e.label);
    e.addr = c->addr;
    serial = c->serial;
    pthread_mutex_unlock(&table_lock);
}

bool dr_table_slot(std::size_t i, const dr_change *c, const char **label, std::uint32_t *addr)
{
    if (i >= DR_TABLE_SIZE)
        return false;
    if (c && c->slot == i) {
        *label = c->label;
        *addr = c->addr;
        return true;
    }
    *label = table[i].label;
    *addr = table[i].addr;
    return table[i].label[0] != '\0';
}
