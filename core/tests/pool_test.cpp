// The work-stealing pool: nesting, exceptions, fork; the generator after fork.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"

using namespace orvanta;

TEST(Pool, NestedFanOutDeeperThanTheWorkers) {
    Pool& pool = Pool::instance();
    ASSERT_GE(pool.workers(), 1u);
    std::atomic<int> leaves{0};
    pool.parallel_for(8, [&](size_t) {
        pool.parallel_for(8, [&](size_t) { pool.parallel_for(4, [&](size_t) { leaves.fetch_add(1); }); });
    });
    EXPECT_EQ(leaves.load(), 256);
}

TEST(Pool, ExceptionsAtDepthReachTheCaller) {
    Pool& pool = Pool::instance();
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallel_for(6,
                                   [&](size_t i) {
                                       pool.parallel_for(3, [&](size_t j) {
                                           ran.fetch_add(1);
                                           // Thrown in one inner loop only, so it must cross two
                                           // parallel_for calls to reach the test. ran is not
                                           // checked, since the failure may cancel tasks that have
                                           // not begun.
                                           if (i == 4 && j == 2) throw std::runtime_error("deep");
                                       });
                                   }),
                 std::runtime_error);
    // The pool still works afterwards.
    std::atomic<int> again{0};
    pool.parallel_for(5, [&](size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 5);
}

TEST(Pool, ANestedLoopOfACancelledLoopNeverReturnsPartialResults) {
    Pool& pool = Pool::instance();
    std::atomic<int> partial{0};
    int calls = 0;
    std::string caught;
    try {
        pool.parallel_for(
            4,
            [&](size_t) {
                // Local to the outer task and written by the inner ones, so the nested loop may
                // not return or throw while any of its tasks still runs.
                std::vector<std::atomic<int>> done(64);
                pool.parallel_for(64, [&](size_t c) {
                    // 4 * 64 sleeps of 5 ms add up to 1.28 s, spread over the threads, which gives
                    // the hook time for its second call.
                    usleep(5000);
                    done[c].store(1);
                });
                // Reached only when the nested loop says it finished.
                for (auto& d : done)
                    if (!d.load()) {
                        partial.fetch_add(1);
                        break;
                    }
            },
            [&] {
                if (++calls == 2) throw std::runtime_error("interrupt");
            });
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    EXPECT_EQ(caught, "interrupt");  // the cause, not the nested loops' reaction to it
    EXPECT_EQ(partial.load(), 0);
}

TEST(Pool, HookCancelsTheLoop) {
    Pool& pool = Pool::instance();
    std::atomic<int> started{0};
    int calls = 0;
    EXPECT_THROW(pool.parallel_for(
                     1000,
                     [&](size_t) {
                         started.fetch_add(1);
                         usleep(20000);
                     },
                     [&] {
                         // Throwing on the second call rather than the first lets the loop get
                         // under way before it is cancelled.
                         if (++calls == 2) throw std::runtime_error("interrupt");
                     }),
                 std::runtime_error);
    // Fewer than 1000 starts shows that waiting tasks were dropped, not run to the end before the
    // exception was passed on.
    EXPECT_LT(started.load(), 1000);
}

TEST(Pool, WorksInAForkedChildAndTheChildReseeds) {
    Pool& pool = Pool::instance();
    std::atomic<int> n{0};
    pool.parallel_for(4, [&](size_t) { n.fetch_add(1); });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint64_t parent_draw_state = thread_rng().next_u64();
    (void)parent_draw_state;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(300);  // a hang fails the test instead of blocking it; a busy machine does not
        std::atomic<int> m{0};
        Pool::instance().parallel_for(
            16, [&](size_t) { Pool::instance().parallel_for(4, [&](size_t) { m.fetch_add(1); }); });
        uint64_t draw = thread_rng().next_u64();
        if (write(fds[1], &draw, sizeof draw) != sizeof draw) _exit(3);
        _exit(m.load() == 64 ? 0 : 2);
    }
    const uint64_t parent_draw = thread_rng().next_u64();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    uint64_t child_draw = 0;
    ASSERT_EQ(read(fds[0], &child_draw, sizeof child_draw), static_cast<ssize_t>(sizeof child_draw));
    EXPECT_NE(child_draw, parent_draw);
    close(fds[0]);
    close(fds[1]);
}
