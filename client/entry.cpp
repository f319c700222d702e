/*
 * Passes the command line to the program's main routine and returns its exit code.
 */
#include "Main.h"

int main(int argc, char** argv)
{
    return ZorvikMain(argc, argv);
}
