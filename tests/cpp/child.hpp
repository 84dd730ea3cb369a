// Runs a check in a fresh child process (a gtest death test), so that the pool starts there under
// the environment the check needs: its worker count, above all.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

using Env = std::vector<std::pair<const char*, const char*>>;  // nullptr value: unset

// Runs `check` in a child whose environment has `env` applied; the check returns an empty string
// on success, else a description that the child prints before failing.
inline void in_child(const Env& env, const std::function<std::string()>& check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (const auto& [name, value] : env) {
                if (value) {
                    setenv(name, value, 1);
                } else {
                    unsetenv(name);
                }
            }
            std::string err;
            try {
                err = check();
            } catch (const std::exception& e) {
                err = std::string("unexpected exception: ") + e.what();
            }
            std::fprintf(stderr, "%s\n", err.c_str());
            std::fflush(stderr);
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// in_child with a pool of `workers` threads.
inline void with_workers(const char* workers, const std::function<std::string()>& check) {
    in_child({{"KESTROVAN_NUM_THREADS", workers}}, check);
}

}  // namespace testutil
