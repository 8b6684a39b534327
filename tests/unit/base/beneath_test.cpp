#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "support/support.h"

namespace quelt {
namespace {

using testing::TempDir;
using testing::WriteText;

// Makes openat2 fail with ENOSYS in this process from now on, as on a
// kernel that predates it: OpenBeneath then walks the path part by part.
bool WithoutOpenat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 437 /* openat2, on every architecture */, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

struct Case {
  std::string rel;
  int want;  // 0: opens; else the errno of the refusal
};

// The errno of each case's open below dirfd (0 when it opened), reported
// through a pipe by a child without openat2 when fallback is set.
std::vector<int> Outcomes(int dirfd, const std::vector<Case>& cases, bool fallback) {
  auto run = [&] {
    std::vector<int> out;
    for (const auto& c : cases) {
      errno = 0;
      int fd = base::OpenBeneath(dirfd, c.rel, O_RDONLY);
      out.push_back(fd >= 0 ? 0 : errno);
      if (fd >= 0) ::close(fd);
    }
    return out;
  };
  if (!fallback) return run();
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    std::vector<int> out = WithoutOpenat2() ? run() : std::vector<int>{};
    ssize_t n = ::write(p[1], out.data(), out.size() * sizeof(int));
    ::_exit(n == static_cast<ssize_t>(out.size() * sizeof(int)) ? 0 : 1);
  }
  ::close(p[1]);
  std::vector<int> out(cases.size());
  size_t have = 0;
  char* buf = reinterpret_cast<char*>(out.data());
  for (ssize_t n; have < out.size() * sizeof(int) &&
                  (n = ::read(p[0], buf + have, out.size() * sizeof(int) - have)) > 0;)
    have += static_cast<size_t>(n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (have != out.size() * sizeof(int)) return {};
  return out;
}

// The kernel takes each path as a C string: a part holding a NUL would be
// cut short there ("..\0" read as ".."), which in the walk without openat2
// opened the folder above. Such a path is refused, with and without openat2.
TEST(OpenBeneath, APathHoldingANulIsRefusedWithAndWithoutOpenat2) {
  TempDir tmp;
  WriteText(tmp / "root/sub/file", "x");
  WriteText(tmp / "secret", "s");
  base::Fd root(::open((tmp / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"sub/file", 0},
      {"sub", 0},
      {"../secret", EXDEV},
      {"..\0/secret"s, EINVAL},
      {"sub/..\0/../secret"s, EINVAL},
      {"..\0"s, EINVAL},
      {"\0"s, EINVAL},
      {"sub/file\0.txt"s, EINVAL},
  };
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "without openat2" : "with openat2");
    auto got = Outcomes(root.Get(), cases, fallback);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k)
      EXPECT_EQ(got[k], cases[k].want) << "case " << k;
  }
}

}  // namespace
}  // namespace quelt
