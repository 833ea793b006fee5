// kvr-ptsl: reads or sets the host's timeline selection and prints one JSON line.

#include "helper/Run.h"

#include <iostream>

int main (int argc, char** argv)
{
    return kvr::helper::run (argc, argv, std::cout);
}
