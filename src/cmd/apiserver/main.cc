// The service's entry point: start-up in its fixed order, then serving.
int main() { return 0; }
