// The outputs. A page or a sheet never goes over one of the records read, nor
// over another output: paths are compared by the file they name (device and
// inode, or volume and file index), so "./rec.csv", "rec.csv" and a link are
// one file. Each output is written to a new file beside it, put on the disk,
// and renamed over the old one only then: a failure leaves the old file whole.

#include "report.h"

#include "pf_path.h"

namespace {

constexpr int TEMPORARY_TRIES = 100;

bool identify(const std::string &path, pf_file_id *id, std::string *err)
{
    char e[PF_ERR_LEN];
    if (pf_path_identify(path.c_str(), id, e) != 0) {
        *err = path + ": cannot be looked at (" + e + ")";
        return false;
    }
    return true;
}

} // namespace

bool check_paths(const std::vector<std::string> &records, const std::vector<output> &outputs,
                 std::string *err)
{
    std::vector<pf_file_id> ids(records.size());
    for (std::size_t i = 0; i < records.size(); i++) {
        if (!identify(records[i], &ids[i], err))
            return false;
        if (ids[i].kind == PF_PATH_FOLDER) {
            *err = records[i] + ": is a folder, not a grading record (name the record's CSV file)";
            return false;
        }
        for (std::size_t k = 0; k < i; k++) {
            if (pf_same_file(ids[i], ids[k])) {
                *err = records[i] + ": is the same file as " + records[k] +
                       "; give each record once";
                return false;
            }
        }
    }
    std::vector<pf_file_id> out_ids(outputs.size());
    for (std::size_t o = 0; o < outputs.size(); o++) {
        std::string path = outputs[o].path;
        if (!identify(path, &out_ids[o], err))
            return false;
        if (out_ids[o].kind == PF_PATH_FOLDER) {
            *err = path + ": is a folder; " + outputs[o].what + " needs a file name";
            return false;
        }
        for (std::size_t i = 0; i < records.size(); i++) {
            if (pf_same_file(out_ids[o], ids[i]) || path == records[i]) {
                *err = path + ": is the record " + records[i] + ", which is only read; " +
                       outputs[o].what + " goes to another file";
                return false;
            }
        }
        for (std::size_t k = 0; k < o; k++) {
            if (pf_same_file(out_ids[o], out_ids[k]) || path == outputs[k].path) {
                *err = path + ": is named for both " + outputs[k].what + " and " +
                       outputs[o].what + "; give each its own file";
                return false;
            }
        }
    }
    return true;
}

bool write_whole(const char *path, const std::string &data, std::string *err)
{
    char e[PF_ERR_LEN] = "";
    std::string temporary;
    pf_file f = PF_NO_FILE;
    for (int n = 1; n <= TEMPORARY_TRIES && f == PF_NO_FILE; n++) {
        temporary = std::string(path) + ".new" + (n > 1 ? std::to_string(n) : "");
        bool existed = false;
        f = pf_file_create_new(temporary.c_str(), &existed, e);
        if (f == PF_NO_FILE && !existed)
            break;
    }
    if (f == PF_NO_FILE) {
        *err = std::string(path) + ": cannot be written (" + temporary + ": " + e + ")";
        return false;
    }
    bool ok = pf_file_append(f, data.data(), data.size(), e) == 0 && pf_file_sync(f, e) == 0;
    pf_file_close(f);
    ok = ok && pf_path_replace(temporary.c_str(), path, e) == 0;
    if (!ok) {
        char ignored[PF_ERR_LEN];
        pf_path_remove(temporary.c_str(), ignored);
        *err = std::string(path) + ": cannot be written (" + e + "); any file there is unchanged";
    }
    return ok;
}
