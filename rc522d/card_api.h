// The socket API's card operations (card.info, card.read, card.write,
// card.dump, value.*, ndef.read, ndef.write): the card library's operations
// (card/, ndef/), the ones rc522-card runs, with the same arguments and the
// same JSON.  Built when the card library is (RC522D_CARD_OPS).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "api.h"
#include "card_runner.h"
#include "reader.h"

namespace rc522d {

// The operations for the readers the daemon has now (`readers` is read at
// each request, so a reload's readers are the ones used).
CardOperations make_card_operations(std::function<const std::vector<std::unique_ptr<Reader>> &()> readers,
                                    CardRunner &runner, std::function<const ApiConfig &()> config);

}  // namespace rc522d
