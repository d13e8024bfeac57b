#pragma once
// The content-security policy of a served page. Our pages come from a custom scheme,
// whose answers carry no headers here, so the policy travels as the first element of
// the page's head: <meta http-equiv="Content-Security-Policy">.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pixtrove::shell {

inline constexpr std::string_view kScriptNoncePlaceholder = "__APP_SHELL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__APP_SHELL_STYLE_NONCE__";

struct PolicedPage {
  std::string html;    // placeholders filled, policy element first in the head
  std::string policy;  // the page's policy text
};

// Fills every nonce placeholder with a fresh number from next_nonce, adds the nonces
// and then the page's script hashes to the configured policy, and puts the result
// into the page.
PolicedPage police_page(std::string_view html, std::string_view configured_policy,
                        const std::vector<std::string_view>& script_hashes,
                        const std::function<std::uint64_t()>& next_nonce);

// The page with a policy element inserted as the first element of its head.
std::string insert_policy_element(std::string_view html, std::string_view policy);

}  // namespace pixtrove::shell
