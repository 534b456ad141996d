// Included by the kernel sources, which are compiled once per instruction-set
// variant: QF_JOIN(name, QUORLIB_FIELD_VARIANT) gives each variant's symbols
// their own names.
#pragma once

#ifndef QUORLIB_FIELD_VARIANT
#error "QUORLIB_FIELD_VARIANT must name the instruction-set variant"
#endif
#define QF_JOIN2(a, b) a##_##b
#define QF_JOIN(a, b) QF_JOIN2(a, b)
