#pragma once
// Our own origin, which serves every packed page, and the asset scheme for local files.
namespace pixtrove::shell {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kAssetOrigin = "asset://localhost";

}  // namespace pixtrove::shell
