// Stopping long work: a hook that forks while the pool runs a loop. The
// fixed module's cancelled tree build is in fixed/tests/interrupt_test.cpp.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "common/pool.hpp"

using namespace orvanta;

TEST(Interrupt, AForkInTheHookFailsOnlyTheChildsLoop) {
    Pool& pool = Pool::instance();
    std::atomic<bool> release{false};
    pid_t child = -1;  // the fork's result: 0 in the child
    int calls = 0;
    bool forked_error = false;
    try {
        pool.parallel_for(
            2,
            [&](size_t) {
                while (!release.load()) usleep(1000);
            },
            [&] {
                if (++calls == 1) {
                    child = fork();
                    if (child == 0) alarm(20);  // a hang ends the child, not the test run
                } else if (child > 0) {
                    release = true;  // the parent's tasks may finish now
                }
            });
    } catch (const ForkedDuringLoop&) {
        forked_error = true;
    }
    if (child == 0) {
        // The child must come back with the error, and a new pool must work.
        std::atomic<int> ran{0};
        Pool::instance().parallel_for(4, [&](size_t) { ran.fetch_add(1); });
        _exit(forked_error && ran.load() == 4 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    EXPECT_FALSE(forked_error);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
