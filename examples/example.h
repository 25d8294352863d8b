/*
 * What every example shares: where to connect and as whom, and the block
 * login's parameter block.
 *
 *   example [ADDRESS [USER]]
 *
 * ADDRESS defaults to ZURIREZIZ_SERVER, then 127.0.0.1:39421; USER to
 * ZURIREZIZ_USER. The password comes from ZURIREZIZ_PASSWORD only: never
 * from the command line, where other users of the machine could read it.
 */
#ifndef ZURIREZIZ_EXAMPLE_H
#define ZURIREZIZ_EXAMPLE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zurireziz.h"

typedef struct ExampleArgs {
    const char* address;
    const char* user;
    const char* password;
} ExampleArgs;

/* Reads the arguments and the environment; 0, or 2 (the exit status for a
 * command that cannot be run) after saying what is missing. */
static inline int ExampleArguments(int argc, char** argv, ExampleArgs* args) {
    args->address = argc > 1 ? argv[1] : getenv("ZURIREZIZ_SERVER");
    if (!args->address || !*args->address) args->address = "127.0.0.1:39421";
    args->user = argc > 2 ? argv[2] : getenv("ZURIREZIZ_USER");
    args->password = getenv("ZURIREZIZ_PASSWORD");
    if (argc > 3 || !args->user || !*args->user || !args->password) {
        fprintf(stderr,
                "usage: %s [ADDRESS [USER]]\n"
                "  ADDRESS: ZURIREZIZ_SERVER or 127.0.0.1:39421; USER: ZURIREZIZ_USER;\n"
                "  the password: ZURIREZIZ_PASSWORD (needed)\n",
                argv[0]);
        return 2;
    }
    return 0;
}

/* The name of a result code, for messages. */
static inline const char* ExampleName(int32_t code) {
    const char* name = ZrResultName(code);
    return name ? name : "a status of the server";
}

/* Ends the program when the call failed, saying what failed and why. */
static inline void ExampleCheck(int32_t result, const char* what) {
    if (result == ResultOk) return;
    fprintf(stderr, "%s failed: %s (%d)\n", what, ExampleName(result), (int)result);
    exit(1);
}

/* A text into a 32-byte field of the block: at most 31 characters and the
 * terminator. A longer one is left without terminator, and InitUserEx
 * refuses the block (ResultBadLength) rather than log in with a cut text. */
static inline void ExampleField(char field[32], const char* text) {
    size_t length = strlen(text);
    memset(field, 0, 32);
    memcpy(field, text, length < 32 ? length : 32);
}

/* The block login's parameter block: the user in login1, the application in
 * login2, the password in login3 (the one text the library never publishes
 * to other clients), an empty group in login4. Clear it once used. */
static inline void ExampleLoginBlock(UserParams* block, const ExampleArgs* args, const char* application) {
    memset(block, 0, sizeof *block);
    block->size = (int32_t)sizeof *block;
    block->version = 4;
    ExampleField(block->login1, args->user);
    ExampleField(block->login2, application);
    ExampleField(block->login3, args->password);
    ExampleField(block->serverAddress, args->address);
}

/* Clears a block that held a password, in a way the compiler keeps. */
static inline void ExampleWipe(UserParams* block) {
    volatile unsigned char* bytes = (volatile unsigned char*)block;
    size_t i;
    for (i = 0; i < sizeof *block; ++i) bytes[i] = 0;
}

/* A name no earlier run used: the stem, the time and the clock. */
static inline void ExampleUniqueName(char* name, size_t size, const char* stem) {
    snprintf(name, size, "%s_%lx_%lx", stem, (unsigned long)time(NULL), (unsigned long)clock());
}

#ifdef __cplusplus
#include <iostream>

#include "zurireziz.hpp"

/* The C++ examples: body(db) on a handle connected and logged in (the block
 * login) as the arguments say. Its exit status is body's; 1 when a call
 * throws zurireziz::Error, 2 when the arguments lack something. */
template <class Body>
int ExampleRun(int argc, char** argv, const char* application, Body body) {
    ExampleArgs args;
    if (ExampleArguments(argc, argv, &args)) return 2;
    try {
        zurireziz::Handle db(args.address);
        db.Login({args.user, application, args.password, ""}).value();
        std::cout << "logged in at " << args.address << " as " << args.user << "\n";
        return body(db);
    } catch (const zurireziz::Error& error) {
        std::cerr << "failed: " << error.what() << "\n";
        return 1;
    }
}
#endif

#endif
