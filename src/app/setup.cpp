#include "app/setup.h"

namespace pixtrove {

void setup_app() {}

}  // namespace pixtrove
