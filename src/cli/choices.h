// Turns the user's selection text into the quant numbers to download, and
// takes a quant's name (in a choice, or as a tag on the repository
// reference) as its number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/result.h"

namespace tavix {

// Numbers separated by commas and/or white space, each between 1 and count,
// in first-seen order without repeats. Fails with "no selection provided"
// when there is no number at all, or with the message for the first token
// that is not a decimal integer in range; a selection is taken whole or not
// at all.
Result<std::vector<int>> parseChoices(std::string_view text, int count);

// As above, with the quants of the table: a token that is not a decimal
// integer may also name a quant (quantsNamed). A name that several quants
// share fails with "invalid selection 'NAME' (names quants N, M)".
Result<std::vector<int>> parseChoices(std::string_view text, const std::vector<Quant>& quants);

// The 1-based numbers of the quants a name picks, ignoring letter case: the
// quants whose name ("Model Quant" in the table) is that name; failing that,
// those whose label ("Quant") is, and of those the standard models when
// there are any. Empty when the name picks none.
std::vector<int> quantsNamed(std::string_view name, const std::vector<Quant>& quants);

// A repository reference with its tag apart: "owner/name:Q4_K_M" gives
// "owner/name" and "Q4_K_M". Only a last ":" after which no "/" follows and
// before which a path (a "/" after any "scheme://") stands starts a tag, so
// the colon of a scheme or a port never does. No tag: the reference
// unchanged and an empty tag.
struct TaggedReference {
  std::string reference;
  std::string tag;
};
TaggedReference splitTag(std::string_view reference);

// The quant number a tag picks. Fails with "tag 'TAG' names no quant here
// (there are: A, B)" or, when several quants share it, "tag 'TAG' names
// quants N, M"; the run prints either after "Invalid selection: ".
Result<int> quantForTag(std::string_view tag, const std::vector<Quant>& quants);

}  // namespace tavix
