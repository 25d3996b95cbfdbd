#include "pair/pair.h"

// Placeholders until the pairing code lands.
namespace sonwick {

Result<std::string> encodePair(const PairPayload&) { return fail("pairing unavailable"); }
Result<std::string> qrDataURI(const std::string&) { return fail("pairing unavailable"); }

}  // namespace sonwick
