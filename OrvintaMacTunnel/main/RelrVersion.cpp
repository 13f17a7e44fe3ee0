// glibc (2.36 on) loads a program whose relative relocations are packed
// (DT_RELR) only when the program asks for its GLIBC_ABI_DT_RELR version.
// lld 15's -z pack-relative-relocs adds that need by itself; lld 14's
// --pack-dyn-relocs=relr does not, and this reference to the version's own
// symbol adds it. The link keeps orvinta_relr_version (--undefined).

__asm__(".symver orvinta_glibc_abi_dt_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");

extern "C" {
extern char orvinta_glibc_abi_dt_relr __attribute__((weak));
void* orvinta_relr_version() { return &orvinta_glibc_abi_dt_relr; }
}

#ifdef ORVINTA_RELR_CHECK
// The configure check: a program with a relative relocation to pack.
static int target;
static int* volatile pointer = &target;
int main() { return pointer == &target ? 0 : 1; }
#endif
