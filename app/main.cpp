// Entry point; the run sequence comes with the front-end work.
int main() { return 0; }
