/*
 * The program's entry; the host entry function does all the work and gives the exit status.
 */
#include "host_entry.h"

int main(int argc, char **argv)
{
    return runVornell(argc, argv);
}
