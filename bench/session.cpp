// Session store benchmark: time and peak memory of one save and one load of the
// session file, against a bare EVP_PBE_scrypt with the same parameters (the work
// each of them must do once). Usage: bench_session [RUNS]
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "services/account/oauth_session_crypto.h"
#include "services/account/session_store.h"

namespace {

using namespace pixtrove;

void bare_scrypt() {
  // The length, 44 characters, is fixed here because the reference row only has to cost the same
  // derivation, not yield a usable key.
  const std::string passphrase(44, 'p');
  unsigned char key[32];
  // The 32 << 20 argument caps scrypt's memory at 33,554,432 bytes; OpenSSL refuses parameters
  // that need more, so raising N or r may mean raising it too.
  EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(kSessionScryptSalt), 4,
                 kSessionScryptN, kSessionScryptR, kSessionScryptP, 32ull << 20, key, sizeof key);
}

const StoredSession kSession{std::string(900, 'a'), std::string(64, 'r'), 1'900'000'000'000,
                             R"({"name":"Bench User","email":"bench@example.test","plan":"PRO"})"};

// A failure ends the process with status 3: in a timed run that stops the benchmark, in a forked
// child peak_kib turns it into -1.
void save() {
  if (!save_session(kSession)) std::_Exit(3);
}
void load() {
  auto loaded = load_session();
  // An error and a successful load that holds no session both count as failure.
  if (!loaded || !loaded->has_value()) std::_Exit(4);
}

double median_ms(const std::function<void()>& fn, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // With 15 runs this is times[7], the eighth smallest; an even count takes the upper middle one.
  // It needs runs >= 1, which main enforces.
  return times[times.size() / 2];
}

// Peak resident memory (KiB) of a child that does the work once.
long peak_kib(const std::function<void()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _Exit skips the stdio flush, so report text still buffered at the fork is not printed a
    // second time by the child.
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports this child alone, while RUSAGE_CHILDREN would give the largest of all children
  // so far.
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void report(const char* what, double app, double reference, const char* unit) {
  std::printf("%-12s app %9.1f %s   reference %9.1f %s   ratio %.2f   target <= 1.20\n", what, app, unit, reference,
              unit, app / reference);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  log::init("off", "never");
  char pattern[] = "/tmp/pixtrove-bench-session-XXXXXX";
  const std::filesystem::path home = mkdtemp(pattern);
  // Must come before the first save, which would otherwise see the caller's own setting.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  save();  // the user key and the file exist from here on
  bare_scrypt();

  std::printf("session store, %d runs each, scrypt N=%llu r=%llu p=%llu\n", runs,
              static_cast<unsigned long long>(kSessionScryptN), static_cast<unsigned long long>(kSessionScryptR),
              static_cast<unsigned long long>(kSessionScryptP));
  const double reference = median_ms(bare_scrypt, runs);
  report("save time", median_ms(save, runs), reference, "ms ");
  report("load time", median_ms(load, runs), reference, "ms ");
  const double reference_peak = static_cast<double>(peak_kib(bare_scrypt));
  report("save peak", static_cast<double>(peak_kib(save)), reference_peak, "KiB");
  report("load peak", static_cast<double>(peak_kib(load)), reference_peak, "KiB");
  std::filesystem::remove_all(home);
  return 0;
}
