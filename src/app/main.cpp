#include "app/startup.h"

int main(int argc, char** argv) { return quolva::run(argc, argv); }
