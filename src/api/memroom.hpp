// The memory a new plot request may use: the smaller of the machine's available memory and the
// room left in the memory cgroups that hold the process (a container's or batch job's limit,
// which the kernel enforces by killing the process). Read by the size check of api/plot.cpp.
//
// Cgroup room, for the process's own cgroup and each ancestor up to the root of its mount:
//   cgroup v2:  memory.max − memory.current             ("max" means no limit)
//   cgroup v1:  memory.limit_in_bytes − memory.usage_in_bytes
// The hierarchies come from /proc/self/cgroup (v2: the line "0::<path>"; v1: the line whose
// controller list holds "memory"), their mounts from /proc/self/mountinfo (type cgroup2, or
// cgroup with the memory option): the directory of <path> is the mount point followed by <path>
// less the mount's own root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The bytes of the MemAvailable line of a /proc/meminfo text (kB there), or nullopt.
std::optional<std::uint64_t> mem_available_in(std::string_view meminfo);

// limit − usage (0 when the usage exceeds the limit) for the texts of a cgroup's limit and usage
// files, each a decimal number and a newline; nullopt for the limit "max" or a text that is not
// such a number.
std::optional<std::uint64_t> cgroup_room_of(std::string_view limit, std::string_view usage);

// The smallest room of the memory cgroups that hold the process, read from the files under
// `root` ("" for the machine's own; tests pass a directory of fake files); nullopt when no
// limit is found. Absent or unreadable files and the limit "max" are skipped.
std::optional<std::uint64_t> cgroup_room(const std::string& root);

// The memory a new request may use: MemAvailable of <root>/proc/meminfo, else the physical
// memory, and not more than cgroup_room(root); nullopt when none of them can be read.
std::optional<std::uint64_t> available_memory(const std::string& root = "");

}  // namespace kv
