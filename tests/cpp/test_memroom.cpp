// The memory a plot request may use: the room of the process's memory cgroups, read from fake
// file trees (cgroup v2, v1, both, a container's view of its own cgroup, reclaimable file cache,
// several mounts), its minimum with MemAvailable, and the share a request may use.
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
    // Each key is an absolute path such as "/proc/self/cgroup". The code under test is handed
    // root() as a prefix, so it reads these fake files in place of the real ones.
    explicit FakeRoot(const std::map<std::string, std::string>& files) {
        // Shared by every FakeRoot in the process and only ever incremented, so two roots alive at
        // once never share a directory. The pid keeps separate test processes apart, so the third
        // root of pid 4242 is kv_memroom_4242_3.
        static int serial = 0;
        dir_ = fs::temp_directory_path() / ("kv_memroom_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        // Clears whatever an earlier process with the same pid and serial left there, so no stale
        // file can change a case's result.
        fs::remove_all(dir_);
        for (const auto& [path, text] : files) {
            // The leading slash is dropped because joining an absolute path with fs::path's
            // operator/ replaces the left side. Without this, "/proc/self/cgroup" would be written
            // to the real /proc rather than below dir_.
            const fs::path p = dir_ / path.substr(1);
            // Makes every missing parent, so "/sys/fs/cgroup/job.slice/step/memory.max" gets
            // sys/fs/cgroup/job.slice/step created first. A key like ".../memory.stat/x" turns
            // memory.stat into a directory, which is how the unreadable-stat case is built.
            fs::create_directories(p.parent_path());
            // The temporary stream is flushed and closed at the end of this statement, so the file
            // is complete before anything reads it. An empty text still leaves an empty file,
            // which the empty-limit cases need.
            std::ofstream(p) << text;
        }
    }
    // Removes the whole tree, so each case's files are gone before the next case builds its own.
    ~FakeRoot() { fs::remove_all(dir_); }
    std::string root() const { return dir_.string(); }

private:
    fs::path dir_;
};

// A single mountinfo line: the cgroup2 hierarchy is mounted at /sys/fs/cgroup with root "/". The
// cgroup path /a therefore lies at /sys/fs/cgroup/a.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// Two v1 hierarchies, told apart by the controllers in their last field. The cpu,cpuacct mount
// lets the cases check that only the one carrying "memory" is read.
constexpr const char* kV1Mounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";

}  // namespace

// The first case gives 419430400 − 104857600 = 314572800. In the second, usage less cache is
// 419000000 − 413000000 = 6000000, so the room is 413430400. In the third, the cache (950) exceeds
// the usage (900), which leaves nothing in use, and the room is capped at the limit, 1000. The
// large v1 value is taken as an ordinary number, so 5 used leaves 9223372036854771707.
TEST(MemRoom, RoomOfOneCgroup) {
    // room = limit − (usage − reclaimable), within [0, limit]
    const struct {
        // The text of memory.max or memory.limit_in_bytes, newline included, as read from the
        // file.
        const char* limit;
        const char* usage;
        // Bytes of inactive file cache, counted as free because they can be reclaimed.
        std::uint64_t reclaimable;
        // nullopt stands for no limit or a limit that cannot be parsed.
        std::optional<std::uint64_t> room;
    } cases[] = {
        {"419430400\n", "104857600\n", 0, 314572800},
        {"419430400\n", "419000000\n", 413000000, 413430400},  // a cgroup full of clean page cache
        {"1000\n", "900\n", 950, 1000},                        // cache read after usage: at most the limit
        {"max\n", "1000\n", 0, std::nullopt},                  // v2: no limit
        {"1000\n", "4000\n", 0, 0},                            // usage above the limit (reclaim pending)
        {"1000\n", "4000\n", 3500, 500},
        {"9223372036854771712\n", "5\n", 0, 9223372036854771707},  // v1: no limit
        {"", "1\n", 0, std::nullopt},
        {"12a\n", "1\n", 0, std::nullopt},
        {"99999999999999999999\n", "1\n", 0, std::nullopt},  // beyond 64 bits
    };
    // The limit and usage texts are streamed out on failure to show which case broke.
    for (const auto& c : cases) EXPECT_EQ(kv::cgroup_room_of(c.limit, c.usage, c.reclaimable), c.room) << c.limit << c.usage;
}

TEST(MemRoom, StatValue) {
    // Holds both inactive_file and total_inactive_file, so a match on the end of a key would
    // return 60 for "inactive_file". Only the whole key at the start of a line gives 3.
    const std::string v1 = "cache 40\nrss 7\ninactive_file 3\nactive_file 1\ntotal_cache 90\ntotal_inactive_file 60\n";
    const struct {
        std::string stat;
        const char* key;
        // nullopt when the key is missing, has no value, or its value is not a number.
        std::optional<std::uint64_t> value;
    } cases[] = {
        {v1, "total_inactive_file", 60},
        {v1, "inactive_file", 3},  // a whole key, not the end of another
        {"anon 5\nfile 9\ninactive_file 8", "inactive_file", 8},  // v2, last line without newline
        {"active_file 9\n", "inactive_file", std::nullopt},
        {"inactive_file\n", "inactive_file", std::nullopt},
        {"inactive_file x\n", "inactive_file", std::nullopt},
        {"", "inactive_file", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::stat_value(c.stat, c.key), c.value) << c.key << " in " << c.stat;
}

// cgroup_room reads the process's cgroup paths and mountinfo below the given root and maps each
// path into a mount whose root holds it. It then takes the smallest room of any level from that
// mount down to the leaf. In the inactive-file case, job gets 1000000 − (990000 − 800000) = 810000
// and step gets 700000 − (690000 − 600000) = 610000, so the result is 610000. In the container
// case, the mount root /kubepods/pod1 maps ctr to /sys/fs/cgroup/ctr, and the room is 2000 − 500 =
// 1500.
TEST(MemRoom, CgroupTrees) {
    // The mount points of kV2Mount and of kV1Mounts' memory line, used to build the file keys.
    const std::string v2 = "/sys/fs/cgroup", v1 = "/sys/fs/cgroup/memory";
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        // nullopt where no level along any path yields a limit that can be read.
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
        {"v1 in a container: the mount's root is the container's cgroup",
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
        {"v2: inactive file cache is room, at every level",
         {{"/proc/self/cgroup", "0::/job/step\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/job/memory.max", "1000000\n"},
          {v2 + "/job/memory.current", "990000\n"},
          {v2 + "/job/memory.stat", "anon 90000\nfile 900000\ninactive_file 800000\nactive_file 100000\n"},
          {v2 + "/job/step/memory.max", "700000\n"},
          {v2 + "/job/step/memory.current", "690000\n"},
          {v2 + "/job/step/memory.stat", "anon 90000\ninactive_file 600000\n"}},
         610000},
        {"v1: total_inactive_file, not the cgroup's own inactive_file",
         {{"/proc/self/cgroup", "4:memory:/batch\n"},
          {"/proc/self/mountinfo", kV1Mounts},
          {v1 + "/batch/memory.limit_in_bytes", "1000000\n"},
          {v1 + "/batch/memory.usage_in_bytes", "1000000\n"},
          {v1 + "/batch/memory.stat", "inactive_file 0\ntotal_rss 100000\ntotal_inactive_file 700000\n"}},
         700000},
        {"an unreadable memory.stat: the whole usage counts",
         {{"/proc/self/cgroup", "0::/a\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/a/memory.max", "1000\n"},
          {v2 + "/a/memory.current", "900\n"},
          {v2 + "/a/memory.stat/x", ""}},  // a directory
         100},
        {"two cgroup2 mounts: the one whose root holds the path, not the first",
         {{"/proc/self/cgroup", "0::/jobs/j1\n"},
          {"/proc/self/mountinfo", "50 23 0:26 /other /mnt/other rw - cgroup2 cgroup2 rw\n" + std::string(kV2Mount)},
          {"/mnt/other/memory.max", "100\n"},
          {"/mnt/other/memory.current", "0\n"},
          {"/mnt/other/jobs/j1/memory.max", "100\n"},
          {"/mnt/other/jobs/j1/memory.current", "0\n"},
          {v2 + "/jobs/j1/memory.max", "9000\n"},
          {v2 + "/jobs/j1/memory.current", "1000\n"}},
         8000},
        {"two mounts that hold the path: the one that shows its ancestors too",
         {{"/proc/self/cgroup", "0::/jobs/j1\n"},
          {"/proc/self/mountinfo", "50 23 0:26 /jobs/j1 /mnt/j1 rw - cgroup2 cgroup2 rw\n" + std::string(kV2Mount)},
          {"/mnt/j1/memory.max", "9000\n"},
          {"/mnt/j1/memory.current", "1000\n"},
          {v2 + "/jobs/memory.max", "5000\n"},
          {v2 + "/jobs/memory.current", "1000\n"},
          {v2 + "/jobs/j1/memory.max", "9000\n"},
          {v2 + "/jobs/j1/memory.current", "1000\n"}},
         4000},
        {"a path outside every mount of its hierarchy is not read",
         {{"/proc/self/cgroup", "0::/jobs/j1\n"},
          {"/proc/self/mountinfo", "50 23 0:26 /other /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {v2 + "/memory.max", "100\n"},
          {v2 + "/memory.current", "0\n"},
          {v2 + "/jobs/j1/memory.max", "100\n"},
          {v2 + "/jobs/j1/memory.current", "0\n"}},
         std::nullopt},
        {"a path with .. is not followed; the other hierarchy still counts",
         {{"/proc/self/cgroup", "4:memory:/m\n0::/../../outside\n"},
          {"/proc/self/mountinfo", std::string(kV2Mount) + kV1Mounts},
          {"/sys/outside/memory.max", "100\n"},  // /sys/fs/cgroup/../../outside
          {"/sys/outside/memory.current", "0\n"},
          {v1 + "/m/memory.limit_in_bytes", "7000\n"},
          {v1 + "/m/memory.usage_in_bytes", "1000\n"}},
         6000},
        {"a path with .. inside it is not followed",
         {{"/proc/self/cgroup", "0::/a/../b\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {v2 + "/b/memory.max", "100\n"},
          {v2 + "/b/memory.current", "0\n"},
          {v2 + "/a/../b/memory.max", "100\n"}},
         std::nullopt},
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
        // Tags every failure inside this iteration with the case's name.
        SCOPED_TRACE(c.name);
        // Built anew for each case and destroyed at the end of the iteration, so no case sees
        // another's files.
        const FakeRoot fake(c.files);
        EXPECT_EQ(kv::cgroup_room(fake.root()), c.room);
    }
}

// The expected values are 90 per cent rounded up: 9 gives 8.1, so 9; 1005 gives 904.5, so 905. The
// largest 64-bit value gives 16602069666338596454, not a product that has wrapped past 64 bits.
TEST(MemRoom, ARequestMayUseNinetyPerCentOfTheRoom) {
    const struct {
        // room is the input; usable is the expected result of usable_room.
        std::uint64_t room, usable;
    } cases[] = {{0, 0}, {9, 9}, {10, 9}, {1000, 900}, {1005, 905}, {~std::uint64_t{0}, 16602069666338596454u}};
    for (const auto& c : cases) EXPECT_EQ(kv::usable_room(c.room), c.usable) << c.room;
}

TEST(MemRoom, AvailableIsTheSmallerOfMemAvailableAndTheCgroupRoom) {
    // Builds trees that differ only in memory.max. MemAvailable is 1000 kB, that is 1024000 bytes,
    // and the cgroup uses 24000.
    const auto files = [](const char* max) {
        return std::map<std::string, std::string>{{"/proc/meminfo", "MemTotal: 4000 kB\nMemAvailable: 1000 kB\n"},
                                                  {"/proc/self/cgroup", "0::/job\n"},
                                                  {"/proc/self/mountinfo", kV2Mount},
                                                  {"/sys/fs/cgroup/job/memory.max", max},
                                                  {"/sys/fs/cgroup/job/memory.current", "24000\n"}};
    };
    // The FakeRoot temporary lives until the end of the full expression, so its files exist while
    // available_memory reads them. Here 524000 − 24000 = 500000, which is below 1024000 and so is
    // the result.
    EXPECT_EQ(kv::available_memory(FakeRoot(files("524000\n")).root()), std::optional<std::uint64_t>{500000});
    // The cgroup room, 89976000, exceeds MemAvailable, so 1024000 bytes wins. With "max" in the
    // next call there is no cgroup limit, and MemAvailable stands alone.
    EXPECT_EQ(kv::available_memory(FakeRoot(files("90000000\n")).root()), std::optional<std::uint64_t>{1024000});
    EXPECT_EQ(kv::available_memory(FakeRoot(files("max\n")).root()), std::optional<std::uint64_t>{1024000});
    // The machine's own figure is there and not above its physical memory.
    const auto avail = kv::available_memory();
    // Called with no argument, it reads the real machine. ASSERT stops the test before the
    // dereference below if no figure came back.
    ASSERT_TRUE(avail.has_value());
    EXPECT_GT(*avail, 0u);
    // Both sysconf results are widened to 64 bits before they are multiplied, so the product of
    // page count and page size is computed in 64 bits.
    EXPECT_LE(*avail, static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
}
