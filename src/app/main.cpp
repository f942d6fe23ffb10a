#include "app/tool.h"

int main(int argc, char** argv) { return quellmark::RunTool(argc, argv); }
