// Turns the user's selection text into the quant numbers to download.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavix {

// Numbers separated by commas and/or white space, each between 1 and count,
// in first-seen order without repeats. Fails with "no selection provided"
// when there is no number at all, or with the message for the first token
// that is not a decimal integer in range; a selection is taken whole or not
// at all.
Result<std::vector<int>> parseChoices(std::string_view text, int count);

}  // namespace tavix
