// The C library's start-up and exit, which every static program pays.

int main() {}
