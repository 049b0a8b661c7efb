#pragma once
// Linux only: the account that the pipe stand-in takes for the system's privileged account
// (by default root and the test's own user). A test names another account to show that a
// server running as the test's own user is refused; -1 restores the default.

namespace ombrel::platform {
void set_privileged_uid_for_tests(long long uid);
}  // namespace ombrel::platform

namespace ombrel::test {

class ScopedPrivilegedUid {
  public:
    explicit ScopedPrivilegedUid(long long uid) { platform::set_privileged_uid_for_tests(uid); }
    ~ScopedPrivilegedUid() { platform::set_privileged_uid_for_tests(-1); }
    ScopedPrivilegedUid(const ScopedPrivilegedUid&) = delete;
    ScopedPrivilegedUid& operator=(const ScopedPrivilegedUid&) = delete;
};

}  // namespace ombrel::test
