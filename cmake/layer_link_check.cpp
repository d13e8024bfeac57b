// Linked with every object of one layer and nothing above it (see CMakeLists.txt).
int main() { return 0; }
