// Records, in C++: a database of the example's own, records stored, found
// by key, changed, walked in key order and deleted.
//
// A record is any byte string that begins with its key (8 bytes in a new
// database); the database keeps records in the order of their keys. Writing
// and finding send the caller's buffer and copy the reply's record back over
// it; walking (Records) gives each record in a block of its own.
#include <cstring>
#include <iostream>
#include <string>

#include "example.h"

namespace {

constexpr std::int32_t kDb = 1;  // the number this connection opens the database under

// Fixed-size records: an 8-byte key, then a 24-byte text, NUL padded.
struct Planet {
    char key[8];
    char text[24];
};

Planet Make(const char* key, const char* text) {
    Planet planet = {};
    std::memcpy(planet.key, key, strnlen(key, sizeof planet.key));
    std::memcpy(planet.text, text, strnlen(text, sizeof planet.text - 1));
    return planet;
}

std::string KeyOf(const Planet& planet) { return std::string(planet.key, strnlen(planet.key, sizeof planet.key)); }

}  // namespace

int main(int argc, char** argv) {
    return ExampleRun(argc, argv, "example_records", [](const zurireziz::Handle& db) {
        char name[64];
        ExampleUniqueName(name, sizeof name, "planets");
        db.OpenDbExA(kDb, name, 1).value();  // 1: create it
        std::cout << "database " << name << " open as number " << kDb << "\n";

        for (const char* key : {"venus", "earth", "mars", "mercury"}) {
            Planet planet = Make(key, "a planet");
            db.NewRec(kDb, 0, zurireziz::MutableBuffer(&planet, sizeof planet)).value();
            std::cout << "stored " << key << "\n";
        }
        Planet taken = Make("earth", "again");
        const zurireziz::Result<void> again = db.NewRec(kDb, 0, zurireziz::MutableBuffer(&taken, sizeof taken));
        std::cout << "storing earth again: " << again.name() << "\n";

        Planet earth = Make("earth", "");
        db.FindRec(kDb, 0, zurireziz::MutableBuffer(&earth, sizeof earth)).value();
        std::cout << "found earth: " << earth.text << "\n";
        earth = Make("earth", "home, the third planet");
        db.ModRec(kDb, 0, zurireziz::MutableBuffer(&earth, sizeof earth)).value();
        std::cout << "changed earth\n";

        std::cout << "in key order:\n";
        // FirstRec, then NextRec until ServerEndOfData; any other failure
        // is thrown.
        for (const zurireziz::Block& record : db.Records(kDb)) {
            const auto* planet = static_cast<const Planet*>(record.get());  // freed as the loop goes on
            std::cout << "  " << KeyOf(*planet) << ": " << planet->text << "\n";
        }

        Planet mercury = Make("mercury", "");
        db.DelRec(kDb, 0, zurireziz::MutableBuffer(&mercury, sizeof mercury)).value();
        const std::int32_t count = db.GetCount(kDb).value();
        std::cout << "deleted mercury; " << count << " records left\n";
        db.CloseDb(kDb).value();
        return count == 3 && again.code() == ServerExists ? 0 : 1;
    });
}
