#pragma once

#include <cstddef>
#include <string>

namespace pixtrove {

// Fills `out` from the kernel's cryptographic generator; a system whose generator
// fails is not worth a weak name, so it terminates.
void fill_random(unsigned char* out, std::size_t size);

// A random version-4 UUID from the system's cryptographic generator, lower case.
std::string random_uuid_v4();

}  // namespace pixtrove
