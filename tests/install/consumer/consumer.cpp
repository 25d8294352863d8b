// The same program in C++, on the installed zurireziz.hpp: the handle frees
// itself, and a failed call throws zurireziz::Error with its code and name.
//
//   consumer_cpp                  the library's version, from a fresh handle
//   consumer_cpp ADDRESS USER     and then connects, logs in as USER with the
//                                 password in ZURIREZIZ_PASSWORD and asks the
//                                 server for its time
#include <cstdlib>
#include <iostream>

#include <zurireziz.hpp>

int main(int argc, char** argv) {
    try {
        zurireziz::Handle handle = zurireziz::Handle::Create().value();
        const VersionRecord version = zurireziz::LibraryVersion().value();
        std::cout << "library " << version.major << "." << version.minor << "." << version.build << "."
                  << version.revision << "\n";
        if (argc == 3) {
            const char* password = std::getenv("ZURIREZIZ_PASSWORD");
            if (!password) {
                std::cerr << "set ZURIREZIZ_PASSWORD\n";
                return 1;
            }
            handle.Connect(argv[1]).value();
            std::cout << "connected to " << argv[1] << "\n";
            handle.Login({argv[2], "consumer", password, "", argv[1], "s"}).value();
            std::cout << "logged in as " << argv[2] << "\n";
            std::cout << "server time " << handle.GetServerTime().value() << "\n";
        }
    } catch (const zurireziz::Error& error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
