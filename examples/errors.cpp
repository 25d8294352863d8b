// Error handling, in C++: every typed call returns a Result, which holds the
// value or the result code; value() gives the value or throws
// zurireziz::Error with the code, its name and the call, as the subclass of
// its category (ServerRefusal, ConnectionError, ArgumentError, ...). The
// same failures, handled both ways: the code looked at where it is
// expected, the exception where it is not.
#include <iostream>
#include <string>

#include "example.h"
#include "zurireziz.hpp"

namespace {

int failures = 0;

// Whether a call failed with the code it should have.
void Expect(const char* what, zurireziz::Code got, zurireziz::Code wanted) {
    std::cout << what << ": " << zurireziz::Describe(got) << "\n";
    if (got != wanted) {
        std::cout << "  expected " << zurireziz::Describe(wanted) << "\n";
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ExampleArgs args;
    if (ExampleArguments(argc, argv, &args)) return 2;

    // No exceptions: look at the code.
    zurireziz::Result<zurireziz::Handle> opened = zurireziz::Handle::Open(args.address);
    if (!opened) {
        std::cerr << "cannot connect to " << args.address << ": " << zurireziz::Describe(opened.code()) << "\n";
        return 1;
    }
    zurireziz::Handle db = std::move(opened).value();
    Expect("a call before the login", db.GetCount(1).code(), ServerNotLoggedIn);
    Expect("a wrong password", db.Login({args.user, "example_errors", "not the password", ""}).code(),
           ServerLoginFailed);
    const std::string longName(40, 'x');
    Expect("a user name longer than its field", db.Login({longName, "example_errors", args.password, ""}).code(),
           ResultBadLength);
    if (const zurireziz::Result<void> login = db.Login({args.user, "example_errors", args.password, ""}); !login) {
        std::cerr << "login: " << zurireziz::Describe(login.code()) << "\n";
        return 1;
    }
    Expect("a database number out of range (nothing sent)", db.OpenDb(99).code(), ResultBadArgument);
    Expect("SQL on the server's own tables", db.SqlOperation("SELECT * FROM zr_accounts").code(), ServerDenied);
    const zurireziz::Result<zurireziz::Bytes> missing = db.FindBlob(0x7ffffff0);
    Expect("a blob that is not there", missing.code(), ServerNotFound);

    // Exceptions: value() throws where a failure is not expected.
    try {
        const zurireziz::Bytes blob = db.FindBlob(0x7ffffff0).value();
        std::cout << "found " << blob.size() << " bytes\n";
        ++failures;
    } catch (const zurireziz::ServerRefusal& error) {  // the server's answer: what() names the call
        std::cout << "caught: " << error.what() << " (code " << error.code() << ", name " << error.name()
                  << ", call " << error.call() << ")\n";
        if (error.code() != ServerNotFound) ++failures;
    }
    // A constructor throws too: here no server listens. A failure of the
    // connection has a class of its own.
    try {
        zurireziz::Handle nowhere("127.0.0.1:1");
        ++failures;
    } catch (const zurireziz::ConnectionError& error) {
        std::cout << "caught: connecting to 127.0.0.1:1: " << error.what() << "\n";
    }
    // Without exceptions, the category of a code.
    if (!zurireziz::IsArgumentError(db.OpenDb(99).code())) ++failures;
    // The handle goes on after every failure.
    const zurireziz::Result<std::int32_t> now = db.GetServerTime();
    Expect("the server's time after all that", now.code(), ResultOk);

    std::cout << (failures == 0 ? "every failure came as expected\n" : "some failures were not as expected\n");
    return failures == 0 ? 0 : 1;
}
