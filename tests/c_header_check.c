/* The public header as a C program sees it: it compiles as strict C and its
 * record types have their wire sizes there too. */
#include "zurireziz.h"

int ZrCHeaderSizes(void) {
    return (int)(sizeof(VersionRecord) + sizeof(UserParams) + sizeof(StatusRecord));
}

/* An entry point taken by address, through the C declaration. */
int32_t(ZR_CALL* const zrCFreePtr)(void*) = FreePtr;
