/* Stand-in for /usr/libexec/PlistBuddy, for the sandbox only: the one form
   the package scripts use, -c 'Print :KEY' FILE, on XML or binary property
   lists; KEY may go into dictionaries and arrays, as "ProgramArguments:0".
   Compiled, not a script: the kit reads a property list at every step.

   A string, an integer or a boolean ("true", "false") prints as the real
   tool prints it, on standard output with a newline. A missing entry is
   'Print: Entry, ":KEY", Does Not Exist' on standard error, status 1, as
   real Macs printed it (docs/evidence/MAC-TEXTS.md 7.4: the stream and
   status shown for Set, the words for Print); a file that cannot be read or
   parsed gives the same (a real Print of a missing file also says "File
   Doesn't Exist, Will Create: PATH", in an order and on a stream no source
   shows: left out). Approximations: the usage text; a real prints in
   its shortest form, a date as "YYYY-MM-DD HH:MM:SS" (UTC), data as its
   bytes (an XML list's base64 decoded), as pkgparts.py's printer for
   build-pkg.sh prints them (test_standins.py holds the two to the same
   answers), and a dictionary or an array in a layout of its own ("Dict {"
   ... "}", one "KEY = VALUE" or value a line), none of them checked
   against a Mac.

   Verified on a real Mac: the missing entry's text, as above; the rest comes
   from Apple's sources, manual pages and public reports, until the first
   macOS run's texts (tests/host/texts/) say which hold. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum kind { STRING, INTEGER, REAL, BOOLEAN, DATE, DATA, ARRAY, DICT };

struct value {
  enum kind kind;
  char* text; /* STRING, DATA: the bytes; DATE: "YYYY-MM-DD HH:MM:SS" */
  size_t size;
  long long integer; /* INTEGER, BOOLEAN */
  double real;
  size_t count; /* ARRAY, DICT */
  char** keys;  /* DICT */
  struct value** items;
};

/* Any failure to read or parse: the caller says the entry does not exist. */
static struct value* failed(void) { return NULL; }

static void* allocate(size_t size) {
  void* memory = calloc(1, size ? size : 1);
  if (memory == NULL) {
    fputs("PlistBuddy: out of memory\n", stderr);
    exit(1);
  }
  return memory;
}

static struct value* new_value(enum kind kind) {
  struct value* value = allocate(sizeof *value);
  value->kind = kind;
  return value;
}

static void append(struct value* container, char* key, struct value* item) {
  container->items = realloc(container->items, (container->count + 1) * sizeof *container->items);
  container->keys = realloc(container->keys, (container->count + 1) * sizeof *container->keys);
  if (container->items == NULL || container->keys == NULL) {
    fputs("PlistBuddy: out of memory\n", stderr);
    exit(1);
  }
  container->items[container->count] = item;
  container->keys[container->count] = key;
  ++container->count;
}

static void put_utf8(char* out, size_t* length, unsigned long code) {
  if (code < 0x80) {
    out[(*length)++] = (char)code;
  } else if (code < 0x800) {
    out[(*length)++] = (char)(0xC0 | (code >> 6));
    out[(*length)++] = (char)(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out[(*length)++] = (char)(0xE0 | (code >> 12));
    out[(*length)++] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[(*length)++] = (char)(0x80 | (code & 0x3F));
  } else {
    out[(*length)++] = (char)(0xF0 | (code >> 18));
    out[(*length)++] = (char)(0x80 | ((code >> 12) & 0x3F));
    out[(*length)++] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[(*length)++] = (char)(0x80 | (code & 0x3F));
  }
}

/* --- XML ------------------------------------------------------------------ */

struct xml {
  const char* at;
  const char* end;
};

/* The first NEEDLE in [AT, END), or NULL (memmem is not POSIX). */
static const char* find(const char* at, const char* end, const char* needle) {
  const size_t length = strlen(needle);
  for (; (size_t)(end - at) >= length; ++at) {
    if (memcmp(at, needle, length) == 0) return at;
  }
  return NULL;
}

static void skip_space(struct xml* x) {
  while (x->at < x->end && strchr(" \t\r\n", *x->at) != NULL) ++x->at;
}

static int starts(const struct xml* x, const char* text) {
  const size_t length = strlen(text);
  return (size_t)(x->end - x->at) >= length && memcmp(x->at, text, length) == 0;
}

/* Past TEXT's next occurrence; 0 when there is none. */
static int skip_past(struct xml* x, const char* text) {
  const char* found = find(x->at, x->end, text);
  if (found == NULL) return 0;
  x->at = found + strlen(text);
  return 1;
}

/* The next tag's name (NAME, up to SIZE bytes) and whether it is an end tag
   or closes itself; skips the prolog, comments and the doctype. */
static int next_tag(struct xml* x, char* name, size_t size, int* closing, int* empty) {
  for (;;) {
    skip_space(x);
    if (starts(x, "<?")) {
      if (!skip_past(x, "?>")) return 0;
    } else if (starts(x, "<!--")) {
      if (!skip_past(x, "-->")) return 0;
    } else if (starts(x, "<!")) {
      if (!skip_past(x, ">")) return 0;
    } else {
      break;
    }
  }
  if (!starts(x, "<")) return 0;
  ++x->at;
  *closing = x->at < x->end && *x->at == '/';
  if (*closing) ++x->at;
  size_t length = 0;
  while (x->at < x->end && strchr(" \t\r\n/>", *x->at) == NULL) {
    if (length + 1 < size) name[length++] = *x->at;
    ++x->at;
  }
  name[length] = '\0';
  const char* close = memchr(x->at, '>', (size_t)(x->end - x->at));
  if (close == NULL) return 0;
  *empty = close > x->at && close[-1] == '/';
  x->at = close + 1;
  return 1;
}

/* Decodes the base64 TEXT of a <data> element in place, white space
   skipped; its length in bytes, or (size_t)-1 when it is not base64. */
static size_t base64_decode(char* text) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t out = 0;
  unsigned long bits = 0;
  int held = 0;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in == ' ' || *in == '\t' || *in == '\n' || *in == '\r') continue;
    if (*in == '=') break;
    const char* digit = strchr(digits, *in);
    if (digit == NULL) return (size_t)-1;
    bits = (bits << 6) | (unsigned long)(digit - digits);
    held += 6;
    if (held >= 8) {
      held -= 8;
      text[out++] = (char)((bits >> held) & 0xFF);
    }
  }
  text[out] = '\0';
  return out;
}

/* The character data up to the end tag NAME, entities decoded. */
static char* text_until(struct xml* x, const char* name, size_t* size) {
  char end_tag[32];
  snprintf(end_tag, sizeof end_tag, "</%s>", name);
  const char* end = find(x->at, x->end, end_tag);
  if (end == NULL) return NULL;
  char* out = allocate((size_t)(end - x->at) + 1);
  size_t length = 0;
  for (const char* c = x->at; c < end;) {
    if (*c != '&') {
      out[length++] = *c++;
      continue;
    }
    const char* semicolon = memchr(c, ';', (size_t)(end - c));
    if (semicolon == NULL) return NULL;
    const size_t entity = (size_t)(semicolon - c - 1);
    if (entity == 2 && memcmp(c + 1, "lt", 2) == 0) {
      out[length++] = '<';
    } else if (entity == 2 && memcmp(c + 1, "gt", 2) == 0) {
      out[length++] = '>';
    } else if (entity == 3 && memcmp(c + 1, "amp", 3) == 0) {
      out[length++] = '&';
    } else if (entity == 4 && memcmp(c + 1, "quot", 4) == 0) {
      out[length++] = '"';
    } else if (entity == 4 && memcmp(c + 1, "apos", 4) == 0) {
      out[length++] = '\'';
    } else if (entity > 1 && c[1] == '#') {
      const int hex = c[2] == 'x';
      const unsigned long code = strtoul(c + (hex ? 3 : 2), NULL, hex ? 16 : 10);
      if (code == 0 || code > 0x10FFFF) return NULL;
      put_utf8(out, &length, code);
    } else {
      return NULL;
    }
    c = semicolon + 1;
  }
  out[length] = '\0';
  *size = length;
  x->at = end + strlen(end_tag);
  return out;
}

static struct value* xml_value(struct xml* x, int depth);

/* The items of an array or dictionary up to its end tag NAME. */
static struct value* xml_container(struct xml* x, enum kind kind, const char* name, int depth) {
  struct value* container = new_value(kind);
  for (;;) {
    const char* before = x->at;
    char tag[32];
    int closing = 0;
    int empty = 0;
    if (!next_tag(x, tag, sizeof tag, &closing, &empty)) return failed();
    if (closing) return strcmp(tag, name) == 0 ? container : failed();
    char* key = NULL;
    if (kind == DICT) {
      size_t size = 0;
      if (strcmp(tag, "key") != 0) return failed();
      key = empty ? allocate(1) : text_until(x, "key", &size);
      if (key == NULL) return failed();
    } else {
      x->at = before;
    }
    struct value* item = xml_value(x, depth + 1);
    if (item == NULL) return failed();
    append(container, key, item);
  }
}

static struct value* xml_value(struct xml* x, int depth) {
  char tag[32];
  int closing = 0;
  int empty = 0;
  if (depth > 100 || !next_tag(x, tag, sizeof tag, &closing, &empty) || closing) return failed();
  if (strcmp(tag, "true") == 0 || strcmp(tag, "false") == 0) {
    struct value* value = new_value(BOOLEAN);
    value->integer = tag[0] == 't';
    return empty || skip_past(x, tag[0] == 't' ? "</true>" : "</false>") ? value : failed();
  }
  if (strcmp(tag, "dict") == 0 || strcmp(tag, "array") == 0) {
    const enum kind kind = tag[0] == 'd' ? DICT : ARRAY;
    return empty ? new_value(kind) : xml_container(x, kind, tag, depth);
  }
  size_t size = 0;
  char* text = empty ? allocate(1) : text_until(x, tag, &size);
  if (text == NULL) return failed();
  char* end = NULL;
  if (strcmp(tag, "string") == 0) {
    struct value* value = new_value(STRING);
    value->text = text;
    value->size = size;
    return value;
  }
  if (strcmp(tag, "data") == 0) {
    struct value* value = new_value(DATA);
    value->size = base64_decode(text);
    value->text = text;
    return value->size == (size_t)-1 ? failed() : value;
  }
  if (strcmp(tag, "integer") == 0) {
    struct value* value = new_value(INTEGER);
    errno = 0;
    const int hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value->integer = strtoll(text, &end, hex ? 16 : 10);
    return errno == 0 && end != text && *end == '\0' ? value : failed();
  }
  if (strcmp(tag, "real") == 0) {
    struct value* value = new_value(REAL);
    value->real = strtod(text, &end);
    return end != text && *end == '\0' ? value : failed();
  }
  if (strcmp(tag, "date") == 0 && size == 20 && text[10] == 'T' && text[19] == 'Z') {
    struct value* value = new_value(DATE);
    text[10] = ' ';
    text[19] = '\0';
    value->text = text;
    value->size = 19;
    return value;
  }
  return failed();
}

static struct value* parse_xml(const char* data, size_t size) {
  struct xml x = {data, data + size};
  char tag[32];
  int closing = 0;
  int empty = 0;
  if (!next_tag(&x, tag, sizeof tag, &closing, &empty) || strcmp(tag, "plist") != 0 || closing ||
      empty) {
    return failed();
  }
  return xml_value(&x, 0);
}

/* --- Binary (bplist00) ----------------------------------------------------- */

struct binary {
  const unsigned char* data;
  size_t size;
  unsigned offset_size;
  unsigned reference_size;
  uint64_t objects;
  uint64_t table;
};

static int big_endian(const struct binary* b, uint64_t at, unsigned width, uint64_t* number) {
  if (width == 0 || width > 8 || at > b->size || b->size - at < width) return 0;
  *number = 0;
  for (unsigned i = 0; i < width; ++i) *number = (*number << 8) | b->data[at + i];
  return 1;
}

static struct value* binary_object(const struct binary* b, uint64_t index, int depth);

/* A container's or a string's length at AT (after its marker): the marker's
   low nibble, or an integer object after it; AT moves past it. */
static int binary_length(const struct binary* b, uint64_t* at, unsigned nibble, uint64_t* length) {
  if (nibble != 0xF) {
    *length = nibble;
    return 1;
  }
  if (*at >= b->size || (b->data[*at] & 0xF0) != 0x10) return 0;
  const unsigned width = 1u << (b->data[*at] & 0x0F);
  if (!big_endian(b, *at + 1, width, length)) return 0;
  *at += 1 + width;
  return 1;
}

static struct value* binary_object(const struct binary* b, uint64_t index, int depth) {
  uint64_t at = 0;
  if (depth > 100 || index >= b->objects ||
      !big_endian(b, b->table + index * b->offset_size, b->offset_size, &at) || at >= b->size) {
    return failed();
  }
  const unsigned marker = b->data[at];
  const unsigned nibble = marker & 0x0F;
  ++at;
  uint64_t number = 0;
  uint64_t length = 0;
  switch (marker >> 4) {
    case 0x0: {
      if (marker != 0x08 && marker != 0x09) return failed();
      struct value* value = new_value(BOOLEAN);
      value->integer = marker == 0x09;
      return value;
    }
    case 0x1: {
      if (!big_endian(b, at, 1u << nibble, &number)) return failed();
      struct value* value = new_value(INTEGER);
      value->integer = (long long)number;
      return value;
    }
    case 0x2:
    case 0x3: {
      const unsigned width = marker == 0x33 ? 8 : 1u << nibble;
      if ((width != 4 && width != 8) || !big_endian(b, at, width, &number)) return failed();
      double real = 0;
      if (width == 8) {
        memcpy(&real, &number, sizeof real);
      } else {
        const uint32_t narrow = (uint32_t)number;
        float single = 0;
        memcpy(&single, &narrow, sizeof single);
        real = single;
      }
      struct value* value = new_value(marker >> 4 == 0x2 ? REAL : DATE);
      value->real = real;
      if (value->kind == DATE) {
        /* Seconds since 2001-01-01 00:00:00 UTC. */
        time_t seconds = (time_t)real;
        if ((double)seconds > real) --seconds;
        seconds += 978307200;
        struct tm utc;
        value->text = allocate(32);
        if (gmtime_r(&seconds, &utc) == NULL) return failed();
        value->size = strftime(value->text, 32, "%Y-%m-%d %H:%M:%S", &utc);
      }
      return value;
    }
    case 0x4:
    case 0x5:
    case 0x6: {
      if (!binary_length(b, &at, nibble, &length)) return failed();
      const uint64_t bytes = marker >> 4 == 0x6 ? length * 2 : length;
      if (at > b->size || b->size - at < bytes) return failed();
      struct value* value = new_value(marker >> 4 == 0x4 ? DATA : STRING);
      value->text = allocate(length * 4 + 1);
      if (marker >> 4 == 0x6) {
        for (uint64_t i = 0; i < length; ++i) {
          unsigned long code = (unsigned long)(b->data[at + 2 * i] << 8 | b->data[at + 2 * i + 1]);
          if (code >= 0xD800 && code < 0xDC00 && i + 1 < length) {
            const unsigned long low =
                (unsigned long)(b->data[at + 2 * i + 2] << 8 | b->data[at + 2 * i + 3]);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
          }
          put_utf8(value->text, &value->size, code);
        }
      } else {
        memcpy(value->text, b->data + at, bytes);
        value->size = bytes;
      }
      value->text[value->size] = '\0';
      return value;
    }
    case 0xA:
    case 0xD: {
      if (!binary_length(b, &at, nibble, &length) || length > b->objects) return failed();
      const enum kind kind = marker >> 4 == 0xA ? ARRAY : DICT;
      struct value* container = new_value(kind);
      const uint64_t values = kind == DICT ? at + length * b->reference_size : at;
      for (uint64_t i = 0; i < length; ++i) {
        uint64_t reference = 0;
        char* key = NULL;
        if (kind == DICT) {
          if (!big_endian(b, at + i * b->reference_size, b->reference_size, &reference)) {
            return failed();
          }
          const struct value* name = binary_object(b, reference, depth + 1);
          if (name == NULL || name->kind != STRING) return failed();
          key = name->text;
        }
        if (!big_endian(b, values + i * b->reference_size, b->reference_size, &reference)) {
          return failed();
        }
        struct value* item = binary_object(b, reference, depth + 1);
        if (item == NULL) return failed();
        append(container, key, item);
      }
      return container;
    }
    default:
      return failed();
  }
}

static struct value* parse_binary(const unsigned char* data, size_t size) {
  struct binary b = {data, size, 0, 0, 0, 0};
  uint64_t top = 0;
  if (size < 8 + 32) return failed();
  const unsigned char* trailer = data + size - 32;
  b.offset_size = trailer[6];
  b.reference_size = trailer[7];
  if (!big_endian(&b, size - 24, 8, &b.objects) || !big_endian(&b, size - 16, 8, &top) ||
      !big_endian(&b, size - 8, 8, &b.table) || b.table >= size || b.offset_size == 0 ||
      b.offset_size > 8 || b.reference_size == 0 || b.reference_size > 8 ||
      b.objects > (size - b.table) / b.offset_size) {
    return failed();
  }
  return binary_object(&b, top, 0);
}

/* --- Printing --------------------------------------------------------------- */

static void print_real(double real) {
  char text[64];
  for (int precision = 1; precision <= 17; ++precision) {
    snprintf(text, sizeof text, "%.*g", precision, real);
    if (strtod(text, NULL) == real) break;
  }
  fputs(text, stdout);
  if (strpbrk(text, ".eninf") == NULL) fputs(".0", stdout);
}

static void print_value(const struct value* value, int indent) {
  switch (value->kind) {
    case STRING:
    case DATA:
    case DATE:
      fwrite(value->text, 1, value->size, stdout);
      break;
    case INTEGER:
      printf("%lld", value->integer);
      break;
    case REAL:
      print_real(value->real);
      break;
    case BOOLEAN:
      fputs(value->integer ? "true" : "false", stdout);
      break;
    case ARRAY:
    case DICT:
      fputs(value->kind == DICT ? "Dict {\n" : "Array {\n", stdout);
      for (size_t i = 0; i < value->count; ++i) {
        printf("%*s", (indent + 1) * 4, "");
        if (value->kind == DICT) printf("%s = ", value->keys[i]);
        print_value(value->items[i], indent + 1);
        fputc('\n', stdout);
      }
      printf("%*s}", indent * 4, "");
      break;
  }
}

static struct value* read_plist(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return failed();
  size_t size = 0;
  size_t capacity = 1 << 16;
  unsigned char* data = allocate(capacity);
  for (size_t got; (got = fread(data + size, 1, capacity - size, file)) > 0;) {
    size += got;
    if (size == capacity) {
      capacity *= 2;
      data = realloc(data, capacity);
      if (data == NULL) {
        fclose(file);
        return failed();
      }
    }
  }
  const int broken = ferror(file);
  fclose(file);
  if (broken) return failed();
  if (size >= 8 && memcmp(data, "bplist00", 8) == 0) return parse_binary(data, size);
  return parse_xml((const char*)data, size);
}

/* The entry KEY ("A:B:0") within VALUE, or NULL. */
static const struct value* entry(const struct value* value, char* key) {
  for (const char* name; value != NULL && (name = strsep(&key, ":")) != NULL;) {
    const struct value* next = NULL;
    if (value->kind == ARRAY) {
      char* end = NULL;
      const long long index = strtoll(name, &end, 10);
      if (end != name && *end == '\0' && index >= 0 && (unsigned long long)index < value->count) {
        next = value->items[index];
      }
    } else if (value->kind == DICT) {
      for (size_t i = 0; i < value->count && next == NULL; ++i) {
        if (strcmp(value->keys[i], name) == 0) next = value->items[i];
      }
    }
    value = next;
  }
  return value;
}

int main(int argc, char** argv) {
  if (argc != 4 || strcmp(argv[1], "-c") != 0 || strncmp(argv[2], "Print :", 7) != 0) {
    fputs("Usage: PlistBuddy [-cxh] <file.plist>\n", stderr);
    return 1;
  }
  const char* key = argv[2] + 7;
  char* parts = allocate(strlen(key) + 1);
  strcpy(parts, key);
  const struct value* value = entry(read_plist(argv[3]), parts);
  if (value == NULL) {
    fprintf(stderr, "Print: Entry, \":%s\", Does Not Exist\n", key);
    return 1;
  }
  print_value(value, 0);
  fputc('\n', stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}
