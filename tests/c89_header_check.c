/* The public header as an old C compiler sees it: strict C89, no inline
 * keyword, no // comments. Built, never run. */
#include "zurireziz.h"

const char* ZrC89ResultName(int32_t code) {
    return ZrResultName(code);
}
