#pragma once
// The checks every call from a page passes before anything runs: the grants for its
// window and page, and the nesting of its argument text.
#include <string_view>
#include <vector>

#include "config/permission_tables.h"
#include "core/result.h"

namespace pixtrove::shell {

// The grant scopes of an allowed call, or the rejection text as an `Other` error.
// Closed by default: a name that no grant allows never runs. One that no grant
// mentions at all is no application command and gets the not-found text.
Result<std::vector<config::ScopeLists>> gate_page_call(const config::CommandGrantTable& grants, std::string_view key,
                                                       const config::Caller& caller, std::string_view payload_text);

}  // namespace pixtrove::shell
