// The memory a plot request may use: the room of the process's memory cgroups, read from fake
// file trees (cgroup v2, v1, both, a container's view of its own cgroup), and its minimum with
// MemAvailable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "api/memroom.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh directory holding the given files (path below the root -> text).
class FakeRoot {
public:
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        static int serial = 0;
        dir_ = fs::temp_directory_path() / ("kv_memroom_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(dir_);
        for (const auto& [path, text] : files) {
            const fs::path p = dir_ / path.substr(1);
            fs::create_directories(p.parent_path());
            std::ofstream(p) << text;
        }
    }
    ~FakeRoot() { fs::remove_all(dir_); }
    std::string root() const { return dir_.string(); }

private:
    fs::path dir_;
};

constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

}  // namespace

TEST(MemRoom, RoomOfOneCgroup) {
    const struct {
        const char* limit;
        const char* usage;
        std::optional<std::uint64_t> room;
    } cases[] = {
        {"419430400\n", "104857600\n", 314572800},
        {"max\n", "1000\n", std::nullopt},   // v2: no limit
        {"1000\n", "4000\n", 0},             // usage above the limit (reclaim pending)
        {"9223372036854771712\n", "5\n", 9223372036854771707},  // v1: no limit
        {"", "1\n", std::nullopt},
        {"12a\n", "1\n", std::nullopt},
        {"99999999999999999999\n", "1\n", std::nullopt},  // beyond 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(kv::cgroup_room_of(c.limit, c.usage), c.room) << c.limit;
}

TEST(MemRoom, CgroupTrees) {
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/memory";
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<std::uint64_t> room;
    } cases[] = {
        {"v2: the limit of a parent, the leaf unlimited, the root without files",
         {{"/proc/self/cgroup", "0::/job.slice/step\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/job.slice/memory.max", "419430400\n"},
          {v2 + "/job.slice/memory.current", "104857600\n"},
          {v2 + "/job.slice/step/memory.max", "max\n"},
          {v2 + "/job.slice/step/memory.current", "1000\n"}},
         314572800},
        {"v2: the smallest room along the path",
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/memory.max", "1000000\n"},
          {v2 + "/a/memory.current", "900000\n"},
          {v2 + "/a/b/memory.max", "5000000\n"},
          {v2 + "/a/b/memory.current", "10\n"}},
         100000},
        {"v2: no limit anywhere",
         {{"/proc/self/cgroup", "0::/user.slice\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/user.slice/memory.max", "max\n"},
          {v2 + "/user.slice/memory.current", "123\n"}},
         std::nullopt},
        {"v2: a limit without its usage file is skipped",
         {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV2Mount}, {v2 + "/a/memory.max", "1000\n"}},
         std::nullopt},
        {"v2 in a container: the mount's root is the container's cgroup",
         {{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
          {"/proc/self/mountinfo", "40 30 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
          {v2 + "/memory.max", "2000\n"},
          {v2 + "/memory.current", "500\n"},
          {v2 + "/ctr/memory.max", "max\n"},
          {v2 + "/ctr/memory.current", "400\n"}},
         1500},
        {"v1: limit_in_bytes − usage_in_bytes, along the path",
         {{"/proc/self/cgroup", "5:devices:/\n4:memory:/batch/job1\n1:cpu,cpuacct:/\n"},
          {"/proc/self/mountinfo", kV1Mounts},
          {v1 + "/memory.limit_in_bytes", "9223372036854771712\n"},
          {v1 + "/memory.usage_in_bytes", "5000000000\n"},
          {v1 + "/batch/memory.limit_in_bytes", "1000000\n"},
          {v1 + "/batch/memory.usage_in_bytes", "400000\n"},
          {v1 + "/batch/job1/memory.limit_in_bytes", "800000\n"},
          {v1 + "/batch/job1/memory.usage_in_bytes", "300000\n"}},
         500000},
        {"v1 in a container: its cgroup path lies outside the mount, whose root is read",
         {{"/proc/self/cgroup", "4:memory:/docker/abc\n"},
          {"/proc/self/mountinfo", "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
          {v1 + "/memory.limit_in_bytes", "419430400\n"},
          {v1 + "/memory.usage_in_bytes", "19430400\n"}},
         400000000},
        {"v1 and v2 side by side: the smaller room",
         {{"/proc/self/cgroup", "4:memory:/m\n0::/u\n"},
          {"/proc/self/mountinfo", std::string(kV1Mounts) + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {v1 + "/m/memory.limit_in_bytes", "7000\n"},
          {v1 + "/m/memory.usage_in_bytes", "1000\n"},
          {"/sys/fs/cgroup/unified/u/memory.max", "5000\n"},
          {"/sys/fs/cgroup/unified/u/memory.current", "1000\n"}},
         4000},
        {"a mount point with an escaped space",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
          {"/cg root/a/memory.max", "300\n"},
          {"/cg root/a/memory.current", "100\n"}},
         200},
        {"no memory hierarchy among the cgroups",
         {{"/proc/self/cgroup", "3:cpu:/x\n"}, {"/proc/self/mountinfo", kV1Mounts}}, std::nullopt},
        {"no mount of the hierarchy", {{"/proc/self/cgroup", "0::/a\n"}, {"/proc/self/mountinfo", kV1Mounts}},
         std::nullopt},
        {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV2Mount}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeRoot fake(c.files);
        EXPECT_EQ(kv::cgroup_room(fake.root()), c.room);
    }
}

TEST(MemRoom, AvailableIsTheSmallerOfMemAvailableAndTheCgroupRoom) {
    const auto files = [](const char* max) {
        return std::map<std::string, std::string>{{"/proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\n"},
                                                  {"/proc/self/cgroup", "0::/job\n"},
                                                  {"/proc/self/mountinfo", kV2Mount},
                                                  {"/sys/fs/cgroup/job/memory.max", max},
                                                  {"/sys/fs/cgroup/job/memory.current", "24000\n"}};
    };
    EXPECT_EQ(kv::available_memory(FakeRoot(files("524000\n")).root()), std::optional<std::uint64_t>{500000});
    EXPECT_EQ(kv::available_memory(FakeRoot(files("90000000\n")).root()), std::optional<std::uint64_t>{1024000});
    EXPECT_EQ(kv::available_memory(FakeRoot(files("max\n")).root()), std::optional<std::uint64_t>{1024000});
    // The machine's own figure is there and not above its physical memory.
    const auto avail = kv::available_memory();
    ASSERT_TRUE(avail.has_value());
    EXPECT_GT(*avail, 0u);
    EXPECT_LE(*avail, static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}
