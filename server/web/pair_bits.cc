#include "web/pair_bits.h"

#include <mutex>

#include "pair/pair.h"

namespace sonwick {
namespace {

// The page polls the status every two seconds and each answer carries the image;
// the code rarely changes, so the last image is kept. The image is a pure function
// of the code's text, so reusing it for a byte-identical code gives exactly what a
// fresh encode would, and any other code is encoded at once. Its own lock: encoding
// never runs under the application lock, and the cache lock is never held while
// encoding, so a slow encode blocks no one.
class LastImage {
 public:
  bool find(const std::string& code, std::string& qr) const {
    std::lock_guard lock(mu_);
    if (!valid_ || code != code_) return false;
    qr = qr_;
    return true;
  }
  void store(const std::string& code, const std::string& qr) {
    std::lock_guard lock(mu_);
    code_ = code;
    qr_ = qr;
    valid_ = true;
  }

 private:
  mutable std::mutex mu_;
  bool valid_ = false;
  std::string code_;
  std::string qr_;
};

LastImage& lastImage() {
  static LastImage cache;
  return cache;
}

const PairPayload kBasePayload{.V = 1, .N = kDisplayName};

}  // namespace

Result<PairBits> pairBits(const serverApp& app) {
  PairPayload p = kBasePayload;
  {
    std::lock_guard lock(app.mu);
    p.Reg = app.state.Registry;
    p.ID = app.state.ID;
    p.RK = app.state.ReadKey;
    p.U = app.state.User;
    p.P = app.state.Pass;
    // While a tunnel is open its address is the only current one, even before it is
    // known; the last published address may belong to a tunnel that is gone.
    const auto current = app.tunnels.current();
    p.Hint = current ? current->URL() : app.state.LastURL;
  }
  if (p.ID.empty() || p.RK.empty() || p.U.empty() || p.P.empty()) return PairBits{};

  auto code = encodePair(p);
  if (!code) return fail(code.error());

  PairBits bits{.code = std::move(*code), .qr = {}};
  if (lastImage().find(bits.code, bits.qr)) return bits;
  auto qr = qrDataURI(bits.code);
  if (!qr) return fail(qr.error());
  bits.qr = std::move(*qr);
  lastImage().store(bits.code, bits.qr);
  return bits;
}

}  // namespace sonwick
