"""A minidump laid out field by field for the benchmarks: a module list, system
information (AMD64), an exception on thread 1 and that thread's saved stack at
the end of the file, pointing into chosen modules. The bytes between the
records and the stack are a hole, so a large dump takes no disk space."""

import struct


def write_minidump(path, size, module_texts, stack_size, hot_modules, spacing=1):
    """Module i is based at 0x10000000 + i * 0x100000 (0x80000 long) and named
    module_texts[i]. For each index in `hot_modules`, in order, one stack word
    points into that module; they are placed from the stack's end backwards, one
    every `spacing` words, so the scan has to go deep to find them."""
    count = len(module_texts)
    texts = [text.encode("utf-16-le") for text in module_texts]
    directory = 32
    module_list = directory + 4 * 12
    offset = module_list + 4 + 108 * count
    name_rvas = []
    for text in texts:
        name_rvas.append(offset)
        offset += 4 + len(text) + 2
    system_info = offset
    exception = system_info + 56
    thread_list = exception + 168
    stack = size - stack_size
    head = bytearray(thread_list + 4 + 48)
    assert len(head) <= stack
    struct.pack_into("<4sIII", head, 0, b"MDMP", 0xA793, 4, directory)
    for n, (kind, rva, length) in enumerate([(4, module_list, 4 + 108 * count), (7, system_info, 56),
                                             (6, exception, 168), (3, thread_list, 52)]):
        struct.pack_into("<III", head, directory + 12 * n, kind, length, rva)
    struct.pack_into("<I", head, module_list, count)
    for i in range(count):
        record = module_list + 4 + 108 * i
        struct.pack_into("<QI", head, record, 0x10000000 + i * 0x100000, 0x80000)
        struct.pack_into("<I", head, record + 20, name_rvas[i])
        struct.pack_into("<II", head, record + 32, 0x00010002, 0x00030000)
        struct.pack_into("<I", head, name_rvas[i], len(texts[i]))
        head[name_rvas[i] + 4:name_rvas[i] + 4 + len(texts[i])] = texts[i]
    struct.pack_into("<H", head, system_info, 9)  # AMD64
    struct.pack_into("<I", head, exception, 1)
    struct.pack_into("<I", head, thread_list, 1)
    struct.pack_into("<I", head, thread_list + 4, 1)
    struct.pack_into("<II", head, thread_list + 4 + 32, stack_size, stack)
    words = [0x7FF000000000 + i for i in range(stack_size // 8)]
    for n, module in enumerate(hot_modules):
        words[-1 - n * spacing] = 0x10000000 + module * 0x100000 + 0x1234
    with open(path, "wb") as out:
        out.write(head)
        out.seek(stack)
        out.write(struct.pack(f"<{len(words)}Q", *words))
