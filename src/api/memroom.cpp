// MemAvailable and the room of the process's memory cgroups (see memroom.hpp).
#include "api/memroom.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace kv {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// The whole text of a small file (the kernel's files report size 0, so read to the end), at
// most `cap` bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read_text(const std::string& path, std::size_t cap = std::size_t{1} << 20) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    bool ok = true;
    while (text.size() < cap) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) ok = false;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
    }
    close(fd);
    if (!ok) return std::nullopt;
    return text;
}

// The decimal digits that open s as a number of at most 64 bits, and their count; nullopt when
// there are none or they do not fit.
std::optional<std::pair<std::uint64_t, std::size_t>> leading_number(std::string_view s) {
    std::uint64_t v = 0;
    std::size_t digits = 0;
    for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[digits] - '0', &v))
            return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    return std::pair{v, digits};
}

// A decimal number of at most 64 bits, then only white space.
std::optional<std::uint64_t> number_of(std::string_view s) {
    const auto num = leading_number(s);
    if (!num) return std::nullopt;
    for (const char c : s.substr(num->second))
        if (c != ' ' && c != '\n' && c != '\t') return std::nullopt;
    return num->first;
}

// The fields of a line separated by `sep`.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t next = line.find(sep, at);
        out.push_back(line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) return out;
        at = next + 1;
    }
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

bool lists(std::string_view commas, std::string_view item) {
    for (const std::string_view s : split(commas, ','))
        if (s == item) return true;
    return false;
}

// A mountinfo path field, its octal escapes (\040 for a space) decoded.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                if (s[i + k] < '0' || s[i + k] > '7') octal = false;
                v = v * 8 + (s[i + k] - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct Hierarchy {
    bool v2;
    std::string path;  // the process's cgroup within the hierarchy
};

// Whether a cgroup path names a cgroup below the root of the hierarchy's view: "/" and every
// component other than "..".
bool plain_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (const std::string_view c : split(path.substr(1), '/'))
        if (c == "..") return false;
    return true;
}

// The path of `path` below `root` ("" for root itself), or nullopt when root does not hold it.
std::optional<std::string> below(const std::string& path, const std::string& root) {
    if (root == "/") return path == "/" ? std::string() : path;
    if (path == root) return std::string();
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size());
    return std::nullopt;
}

// Where the process's cgroup is read: top + rel, and its ancestors up to top.
struct CgroupDir {
    std::string top;  // `root` + the mount point
    std::string rel;  // the cgroup below the mount's root: "" or "/a/b"
};

// The process's cgroup in the mount of its hierarchy (v2: cgroup2; v1: cgroup with the memory
// option) whose root holds its path, the one that shows most ancestors where several do;
// nullopt when no mount holds it or the path is not plain.
std::optional<CgroupDir> cgroup_dir(const std::string& root, std::string_view mountinfo, const Hierarchy& h) {
    if (!plain_path(h.path)) return std::nullopt;
    std::optional<CgroupDir> found;
    for_each_line(mountinfo, [&](std::string_view line) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) return;
        const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3) return;
        const bool match = h.v2 ? tail[0] == "cgroup2" : tail[0] == "cgroup" && lists(tail[2], "memory");
        if (!match) return;
        std::optional<std::string> rel = below(h.path, unescape(head[3]));
        if (!rel) return;
        while (!rel->empty() && rel->back() == '/') rel->pop_back();
        if (!found || rel->size() > found->rel.size()) found = CgroupDir{root + unescape(head[4]), std::move(*rel)};
    });
    return found;
}

// The smallest room of the hierarchy's cgroups from the process's own up to the mount's root.
std::optional<std::uint64_t> hierarchy_room(const CgroupDir& d, bool v2) {
    const char* limit_file = v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usage_file = v2 ? "/memory.current" : "/memory.usage_in_bytes";
    const char* cache_key = v2 ? "inactive_file" : "total_inactive_file";
    std::string rel = d.rel;
    std::optional<std::uint64_t> room;
    while (true) {
        const std::string dir = d.top + rel;
        const auto limit = read_text(dir + limit_file);
        const auto usage = limit ? read_text(dir + usage_file) : std::nullopt;
        if (limit && usage) {
            const auto stat = read_text(dir + "/memory.stat");
            const std::uint64_t cache = stat ? stat_value(*stat, cache_key).value_or(0) : 0;
            if (const auto r = cgroup_room_of(*limit, *usage, cache)) room = std::min(room.value_or(kSaturated), *r);
        }
        if (rel.empty()) return room;
        rel.erase(rel.rfind('/'));
    }
}

}  // namespace

std::optional<std::uint64_t> mem_available_in(std::string_view meminfo) {
    constexpr std::string_view label = "MemAvailable:";
    std::size_t at = 0;
    while (true) {
        at = meminfo.find(label, at);
        if (at == std::string_view::npos) return std::nullopt;
        if (at == 0 || meminfo[at - 1] == '\n') break;
        at += label.size();
    }
    std::string_view rest = meminfo.substr(at + label.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto kib = leading_number(rest);
    if (!kib || rest.substr(kib->second, 3) != " kB") return std::nullopt;
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(kib->first, 1024, &bytes) ? kSaturated : bytes;
}

std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key) {
    std::optional<std::uint64_t> value;
    for_each_line(stat, [&](std::string_view line) {
        if (!value && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
            value = number_of(line.substr(key.size() + 1));
    });
    return value;
}

std::optional<std::uint64_t> cgroup_room_of(std::string_view limit, std::string_view usage, std::uint64_t reclaimable) {
    const auto l = number_of(limit);
    const auto u = number_of(usage);
    if (!l || !u) return std::nullopt;
    const std::uint64_t working_set = *u > reclaimable ? *u - reclaimable : 0;
    return *l > working_set ? *l - working_set : 0;
}

std::optional<std::uint64_t> cgroup_room(const std::string& root) {
    const auto cgroups = read_text(root + "/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    std::vector<Hierarchy> found;
    for_each_line(*cgroups, [&](std::string_view line) {
        // hierarchy-id:controller-list:path; the path may itself hold ':'.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) return;
        const std::string_view id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string path(line.substr(b + 1));
        if (path.empty() || path[0] != '/') return;
        if (id == "0" && controllers.empty()) found.push_back({true, path});
        else if (lists(controllers, "memory")) found.push_back({false, path});
    });
    if (found.empty()) return std::nullopt;
    const auto mountinfo = read_text(root + "/proc/self/mountinfo");
    if (!mountinfo) return std::nullopt;
    std::optional<std::uint64_t> room;
    for (const Hierarchy& h : found) {
        const std::optional<CgroupDir> d = cgroup_dir(root, *mountinfo, h);
        if (!d) continue;
        if (const auto r = hierarchy_room(*d, h.v2)) room = std::min(room.value_or(kSaturated), *r);
    }
    return room;
}

std::optional<std::uint64_t> available_memory(const std::string& root) {
    std::optional<std::uint64_t> avail;
    if (const auto text = read_text(root + "/proc/meminfo")) avail = mem_available_in(*text);
    if (!avail) {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages > 0 && page > 0) {
            std::uint64_t bytes = 0;
            avail = __builtin_mul_overflow(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page), &bytes)
                        ? kSaturated
                        : bytes;
        }
    }
    const std::optional<std::uint64_t> room = cgroup_room(root);
    if (!avail) return room;
    return room ? std::min(*avail, *room) : avail;
}

}  // namespace kv
