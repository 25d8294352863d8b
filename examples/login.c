/*
 * Connect and log in, both ways the library offers, in C.
 *
 * The block login: a handle of one's own (CreateDbHandler), connected
 * (Connect), logged in with a parameter block (InitUserEx). The string
 * login: RemoteParams makes and connects the process's default handle and
 * InitUser logs in on it with four texts, giving the handle's number.
 */
#include "example.h"

int main(int argc, char** argv) {
    ExampleArgs args;
    if (ExampleArguments(argc, argv, &args)) return 2;

    int32_t handle = -1;
    ExampleCheck(CreateDbHandler(&handle), "CreateDbHandler");
    int32_t available = 0;
    VersionRecord version;
    ExampleCheck(GetVelaVersion(&available, (int32_t)sizeof version, &version), "GetVelaVersion");
    printf("library %d.%d.%d.%d\n", (int)version.major, (int)version.minor, (int)version.build, (int)version.revision);

    printf("connecting to %s\n", args.address);
    ExampleCheck(Connect(handle, args.address), "Connect"); /* checks the server's version too */

    UserParams block;
    ExampleLoginBlock(&block, &args, "example_login");
    const int32_t login = InitUserEx(handle, &block);
    ExampleWipe(&block); /* it held the password */
    ExampleCheck(login, "InitUserEx");

    StatusRecord self;
    ExampleCheck(GetUserInfo(handle, &self), "GetUserInfo");
    int32_t now = 0;
    ExampleCheck(GetServerTime(handle, &now), "GetServerTime");
    const time_t seconds = (time_t)now;
    char clock[32];
    strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S UTC", gmtime(&seconds));
    printf("block login: %s as %s, connection %d; the server's clock says %s\n", self.login1, self.login2,
           (int)self.connectionId, clock);

    /* The string login, on the default handle. */
    ExampleCheck(RemoteParams("s", args.address, 0, 0, 0), "RemoteParams");
    const int32_t number = InitUser(args.user, "example_login_strings", args.password, "");
    if (number < 0 || number > 255) ExampleCheck(number, "InitUser");
    ExampleCheck(GetUserInfo(number, &self), "GetUserInfo");
    printf("string login: handle %d, %s as %s, connection %d\n", (int)number, self.login1, self.login2,
           (int)self.connectionId);

    /* Both connections are in the server's list. */
    void* list = NULL;
    uint32_t size = 0;
    ExampleCheck(GetStatuses(handle, &list, &size), "GetStatuses");
    printf("the server lists %u clients\n", (unsigned)(size / sizeof(StatusRecord)));
    FreePtr(list);

    ExampleCheck(FreeDbHandler(number), "FreeDbHandler");
    ExampleCheck(FreeDbHandler(handle), "FreeDbHandler");
    printf("logged off\n");
    return 0;
}
