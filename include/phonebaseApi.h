// Export marker of the phonebase library: only what the interface names is
// visible outside the shared object.
#pragma once

#define PHONEBASE_API __attribute__((visibility("default")))
