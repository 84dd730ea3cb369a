// The memory a new plot request may use: the smaller of the machine's available memory and the
// room left in the memory cgroups that hold the process (a container's or batch job's limit,
// which the kernel enforces by killing the process). Read by the size check of api/plot.cpp.
//
// Room of one cgroup: its limit less its working set, where the working set is the usage less
// the inactive file cache (clean page cache the kernel reclaims before it kills anything):
//   cgroup v2:  memory.max − (memory.current − inactive_file of memory.stat)   ("max": no limit)
//   cgroup v1:  memory.limit_in_bytes − (memory.usage_in_bytes − total_inactive_file of memory.stat)
// between 0 and the limit; without a readable memory.stat the whole usage counts. The room of
// the process is the smallest room of its own cgroup and each ancestor up to the root of the
// mount, over every memory hierarchy.
// The hierarchies come from /proc/self/cgroup (v2: the line "0::<path>"; v1: the line whose
// controller list holds "memory"), their mounts from /proc/self/mountinfo (type cgroup2, or
// cgroup with the memory option). Of those, the mount read is the one whose root (the subtree
// it shows) holds <path>, the widest one where several do; the cgroup's directory is its mount
// point followed by <path> less that root. A <path> outside every mount of its hierarchy, or
// with a ".." component (a process moved outside its cgroup namespace), is not read.
//
// A request may use 90 % (usable_percent) of the memory available (usable_room): the rest covers
// what the process and the kernel charge besides what a request counts (allocator slack, page
// tables, the interpreter's own memory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The bytes of the MemAvailable line of a /proc/meminfo text (kB there), or nullopt.
std::optional<std::uint64_t> mem_available_in(std::string_view meminfo);

// The value of the line "<key> <number>" of a memory.stat text, or nullopt.
std::optional<std::uint64_t> stat_value(std::string_view stat, std::string_view key);

// The room of one cgroup, limit − (usage − reclaimable) clamped to [0, limit], for the texts of
// its limit and usage files (each a decimal number and a newline) and its reclaimable cache in
// bytes; nullopt for the limit "max" or a text that is not such a number.
std::optional<std::uint64_t> cgroup_room_of(std::string_view limit, std::string_view usage,
                                            std::uint64_t reclaimable);

// The smallest room of the memory cgroups that hold the process, read from the files under
// `root` ("" for the machine's own; tests pass a directory of fake files); nullopt when no
// limit is found. Absent or unreadable files and the limit "max" are skipped.
std::optional<std::uint64_t> cgroup_room(const std::string& root);

// The memory a new request may use: MemAvailable of <root>/proc/meminfo, else the physical
// memory, and not more than cgroup_room(root); nullopt when none of them can be read.
std::optional<std::uint64_t> available_memory(const std::string& root = "");

// A request may use all of the memory available but its 1/room_parts, rounded down: usable_percent
// of it.
inline constexpr std::uint64_t room_parts = 10;
static_assert(100 % room_parts == 0, "usable_percent must be exact");
inline constexpr std::uint64_t usable_percent = 100 - 100 / room_parts;

// The bytes a request may use of `room` bytes available: usable_percent of them, rounded up.
constexpr std::uint64_t usable_room(std::uint64_t room) { return room - room / room_parts; }

}  // namespace kv
