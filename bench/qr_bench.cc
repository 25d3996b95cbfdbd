// The pairing code and its QR image, as the status endpoint makes them every two
// seconds while the page is open: a code seen for the first time (encoded in full)
// and the same code again (the last image reused).
//
//   qr_bench                 runs the benchmarks
//   qr_bench --print-code    prints the code that BM_QrDataURI encodes (for qr_vs_node)
#include <benchmark/benchmark.h>
#include <qrcodegen.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pair/pair.h"
#include "web/pair_bits.h"

namespace sonwick {
namespace {

// Settings of ordinary length: a 24-character generated password, keys and an
// identity as the lookup service issues them, and a quick-tunnel address. The code
// is ~330 characters: a version 13 symbol at level M.
State realisticState() {
  State s;
  s.Registry = "https://lookup.sonwick.app";
  s.ID = "srv_6f1d2c3b4a5e6f708192";
  s.ReadKey = "rk_Qm9vdGgtYmFzZTY0LXJlYWQta2V5";
  s.User = "sonwick";
  s.Pass = "kQ2b7xN_Vd4pLr8sT1wYz3Ae";
  s.LastURL = "https://silver-meadow-lantern-bird.trycloudflare.com";
  return s;
}

std::string realisticCode() {
  const State s = realisticState();
  auto code = encodePair({.V = 1,
                          .Reg = s.Registry,
                          .ID = s.ID,
                          .RK = s.ReadKey,
                          .U = s.User,
                          .P = s.Pass,
                          .Hint = s.LastURL,
                          .N = kDisplayName});
  return code.value_or("");
}

void BM_QrDataURI(benchmark::State& st) {
  const std::string code = realisticCode();
  for (auto _ : st) {
    auto uri = qrDataURI(code);
    if (!uri) st.SkipWithError(uri.error().message().c_str());
    benchmark::DoNotOptimize(uri);
  }
  st.counters["chars"] = static_cast<double>(code.size());
  st.counters["uri_bytes"] = static_cast<double>(qrDataURI(code).value_or("").size());
}
BENCHMARK(BM_QrDataURI)->Unit(benchmark::kMicrosecond);

// A new password on every call: nothing can be reused.
void BM_PairBitsNewCode(benchmark::State& st) {
  serverApp app("/nonexistent", realisticState(), nullptr, false, "", "");
  long n = 0;
  for (auto _ : st) {
    {
      std::lock_guard lock(app.mu);
      char pass[32];
      std::snprintf(pass, sizeof pass, "kQ2b7xN_Vd4pLr8sT1w%05ld", n++ % 100000);
      app.state.Pass = pass;
    }
    auto bits = pairBits(app);
    if (!bits) st.SkipWithError(bits.error().message().c_str());
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_PairBitsNewCode)->Unit(benchmark::kMicrosecond);

// The same settings on every call, as while the page polls a ready system.
void BM_PairBitsSameCode(benchmark::State& st) {
  serverApp app("/nonexistent", realisticState(), nullptr, false, "", "");
  for (auto _ : st) {
    auto bits = pairBits(app);
    if (!bits) st.SkipWithError(bits.error().message().c_str());
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_PairBitsSameCode)->Unit(benchmark::kMicrosecond);

// The symbol alone (no image) with qrcodegen choosing the mask itself, as it would
// without our scorer: a floor for a fresh image made that way (bench/qr_vs_node
// compares it with node).
void BM_QrcodegenOwnMaskSymbol(benchmark::State& st) {
  const std::string code = realisticCode();
  std::vector<uint8_t> data(qrcodegen_BUFFER_LEN_MAX), qr(qrcodegen_BUFFER_LEN_MAX);
  for (auto _ : st) {
    std::memcpy(data.data(), code.data(), code.size());
    if (!qrcodegen_encodeBinary(data.data(), code.size(), qr.data(), qrcodegen_Ecc_MEDIUM,
                                qrcodegen_VERSION_MIN, qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, false)) {
      st.SkipWithError("qrcodegen refused the code");
    }
    benchmark::DoNotOptimize(qr.data());
  }
}
BENCHMARK(BM_QrcodegenOwnMaskSymbol)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonwick

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-code") == 0) {
    std::printf("%s\n", sonwick::realisticCode().c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
