#pragma once
// Holds jobs at the client's seams (ombrel/common/seams.h) for a test of commands that cross:
// a seam armed here holds the first job that reaches it, until the test releases it; every
// later reach, and every seam not armed, passes. A test may also act at a seam each time a
// job reaches it (take a port the job is about to hand out, for one). One holder at a time;
// it releases whatever it still holds, and uninstalls itself, when it goes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::test {

class SeamHolder {
  public:
    SeamHolder();
    ~SeamHolder();
    SeamHolder(const SeamHolder&) = delete;
    SeamHolder& operator=(const SeamHolder&) = delete;

    // The next job to reach `seam` is held there.
    void arm(const std::string& seam);
    // Waits until a job is held at `seam`; false after the limit.
    bool wait_held(const std::string& seam,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets the job held at `seam` go on (or disarms it when none came).
    void release(const std::string& seam);
    // Every seam reached so far, in order, held or not.
    std::vector<std::string> reached() const;

    // Runs `action` with the seam's detail each time a job reaches `seam`, on that job's
    // thread, before the job may be held there. Set before the job can reach the seam.
    using Action = std::function<void(std::string_view detail)>;
    void act(const std::string& seam, Action action);

  private:
    enum class Hold { armed, held, released };
    static void reach(std::string_view seam, std::string_view detail);
    void on_reach(std::string_view seam, std::string_view detail);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Hold, std::less<>> holds_;
    std::map<std::string, Action, std::less<>> actions_;
    std::vector<std::string> reached_;
};

}  // namespace ombrel::test
