/*
 * Builds the object of overlay texts, each looked up in the locale bundle with its English wording
 * as the fallback. The hint is kept apart from the table because a caller may leave it out, while
 * the table's entries always go in.
 */
#include "services/capture/region_overlay_texts.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "services/settings/locales.h"

namespace pixtrove {
namespace {

struct OverlayText {
  std::string_view key;
  std::string_view english;
};

constexpr OverlayText kHint{"hint",
                            "No tool chosen: drag over an area or click a monitor and it is saved at once \u00b7 To draw, "
                            "choose a tool first: the whole desktop becomes the selection, narrow it with its handles "
                            "\u00b7 Enter or Done saves \u00b7 Esc or right-click cancels"};

constexpr OverlayText kTexts[] = {
    {"toolPen", "Pen"},
    {"toolAdjust", "Selection"},
    {"toolBlur", "Blur"},
    {"toolPixelate", "Pixelate"},
    {"toolDone", "Done"},
    {"penColorLabel", "Color"},
    {"penWidthLabel", "Width"},
    {"blurStrengthLabel", "Blur strength"},
    {"pixelBlockLabel", "Pixel size"},
    // The page would fall back to its own English label for the tool group.
    {"toolRadiogroupAria", "Tools - one active; click again to turn off"},
};

std::string text_of(const nlohmann::json& bundle, const OverlayText& text) {
  // The prefix is for the bundle only: "toolPen" is looked up as "regionOverlay.toolPen", but the
  // page receives it as "toolPen".
  return bundle_text(bundle, "regionOverlay." + std::string(text.key), text.english);
}

}  // namespace

nlohmann::ordered_json overlay_strings(const nlohmann::json& bundle, bool with_hint) {
  // The key is present even without the hint, so the object has the same shape either way.
  nlohmann::ordered_json strings{{"hint", with_hint ? text_of(bundle, kHint) : std::string()}};
  for (const OverlayText& text : kTexts) strings[std::string(text.key)] = text_of(bundle, text);
  return strings;
}

}  // namespace pixtrove
