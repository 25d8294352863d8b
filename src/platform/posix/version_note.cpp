// Stamps the library file with its version (see version_note.h).
#define ZR_TEXT(x) #x
#define ZR_VALUE(x) ZR_TEXT(x)

__asm__(
    ".pushsection .note.zurireziz.version,\"a\",@note\n"
    ".balign 4\n"
    ".long 10\n"  // name size: "ZURIREZIZ" and its NUL
    ".long 8\n"   // descriptor size: two words
    ".long 1\n"   // type
    ".asciz \"ZURIREZIZ\"\n"
    ".balign 4\n"
    ".long " ZR_VALUE(ZR_VERSION_MS) "\n"
    ".long " ZR_VALUE(ZR_VERSION_LS) "\n"
    ".popsection\n");
