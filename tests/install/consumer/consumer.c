/* A program on the zurireziz client library, as an application builds it.
 *
 *   consumer                  the library's version, from a fresh handle
 *   consumer ADDRESS USER     and then connects, logs in as USER with the
 *                             password in ZURIREZIZ_PASSWORD and asks the
 *                             server for its time
 *
 * Prints one line per step; exits 1 on the first failed call. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zurireziz.h>

static int Failed(const char* call, int32_t result) {
    const char* name = ZrResultName(result);
    fprintf(stderr, "%s failed: %ld (%s)\n", call, (long)result, name ? name : "a server status");
    return 1;
}

/* Copies text into a 32-byte field of the login block; 0 if it does not fit. */
static int Put(char field[32], const char* text) {
    if (strlen(text) >= 32) return 0;
    strcpy(field, text);
    return 1;
}

int main(int argc, char** argv) {
    int32_t handle = 0;
    int32_t result = CreateDbHandler(&handle);
    if (result != ResultOk) return Failed("CreateDbHandler", result);

    int32_t available = 0;
    VersionRecord version;
    result = GetVelaVersion(&available, (int32_t)sizeof version, &version);
    if (result != ResultOk) return Failed("GetVelaVersion", result);
    printf("library %ld.%ld.%ld.%ld\n", (long)version.major, (long)version.minor, (long)version.build,
           (long)version.revision);

    if (argc == 3) {
        const char* password = getenv("ZURIREZIZ_PASSWORD");
        if (!password) {
            fprintf(stderr, "set ZURIREZIZ_PASSWORD\n");
            return 1;
        }
        result = Connect(handle, argv[1]);
        if (result != ResultOk) return Failed("Connect", result);
        printf("connected to %s\n", argv[1]);

        UserParams block;
        memset(&block, 0, sizeof block);
        block.size = (int32_t)sizeof block;
        block.version = 4;
        if (!Put(block.serverAddress, argv[1]) || !Put(block.login1, argv[2]) || !Put(block.login2, "consumer") ||
            !Put(block.login3, password) || !Put(block.openMode, "s")) {
            fprintf(stderr, "address, user and password must be at most 31 characters each\n");
            return 1;
        }
        result = InitUserEx(handle, &block);
        memset(&block, 0, sizeof block);
        if (result != ResultOk) return Failed("InitUserEx", result);
        printf("logged in as %s\n", argv[2]);

        int32_t time = 0;
        result = GetServerTime(handle, &time);
        if (result != ResultOk) return Failed("GetServerTime", result);
        printf("server time %ld\n", (long)time);
    }

    result = FreeDbHandler(handle);
    /* A handle that never connected says goodbye to nobody. */
    if (result != ResultOk && !(argc != 3 && result == ResultNotConnected)) return Failed("FreeDbHandler", result);
    return 0;
}
