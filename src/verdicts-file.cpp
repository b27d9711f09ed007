/*
 * Converts scan results to and from a strict line-based text: one line per entry of verdict_pairs
 * in table order, then a device line, then a seconds line. Parsing walks the buffer once by
 * offset, passing each helper the bytes that remain, and the last helper must end exactly at the
 * buffer's end. Formatting goes through the same pair table and word arrays in the same order, so
 * a change to a line's layout has to be made in both directions.
 */
#include "verdicts-file.h"

#include <stdio.h>
#include <string.h>

namespace {

// A name as a gauge's label carries it, the character set that
// parse_device takes.
bool label_character(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '_' || c == '.' || c == ':' || c == '-';
}

// Indexed by the numeric value of verdict_word, and device_words by that of device_verdict: the
// order here must match the enumerators.
const char *const words[] = {"healthy", "inconclusive", "FAULT", "absent"};
const char *const device_words[] = {"healthy", "inconclusive", "FAULT", "absent", "unchecked"};

// A count as the scan writes it: digits, no leading zero but in "0", at
// most 15 of them.
bool parse_count(const char *bytes, size_t length, unsigned long long *count)
{
	// Fifteen digits give at most 999999999999999, so value cannot overflow 64 bits.
	constexpr size_t most_digits = 15;
	if (length == 0 || length > most_digits || (length > 1 && bytes[0] == '0'))
		return false;
	unsigned long long value = 0;
	for (size_t i = 0; i < length; ++i) {
		if (bytes[i] < '0' || bytes[i] > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
	}
	*count = value;
	return true;
}

// "device NAME WORD\n": the bytes it takes, or 0 where it is not that. NAME
// is "-" with absent and only then.
size_t parse_device(const char *bytes, size_t length, device_line_verdict *device)
{
	constexpr char key[] = "device ";
	const size_t key_length = sizeof key - 1;
	// The key holds no newline, so once it matches, end lies at or after name and the lengths
	// below cannot go negative.
	const char *end = static_cast<const char *>(memchr(bytes, '\n', length));
	if (end == nullptr || length < key_length || memcmp(bytes, key, key_length) != 0)
		return 0;
	const char *name = bytes + key_length;
	const char *space =
		static_cast<const char *>(memchr(name, ' ', static_cast<size_t>(end - name)));
	if (space == nullptr)
		return 0;
	const auto name_length = static_cast<size_t>(space - name);
	if (name_length == 0 || name_length >= sizeof device->name)
		return 0;
	for (size_t i = 0; i < name_length; ++i) {
		if (!label_character(name[i]))
			return 0;
	}
	// Runs to the newline, so a second space or trailing text becomes part of the word and matches
	// none.
	const auto word_length = static_cast<size_t>(end - (space + 1));
	bool known = false;
	for (size_t w = 0; w < sizeof device_words / sizeof device_words[0] && !known; ++w) {
		known = strlen(device_words[w]) == word_length &&
			memcmp(space + 1, device_words[w], word_length) == 0;
		if (known)
			device->word = static_cast<device_verdict>(w);
	}
	const bool no_name = name_length == 1 && name[0] == '-';
	if (!known || no_name != (device->word == device_verdict::absent))
		return 0;
	memcpy(device->name, name, name_length);
	device->name[name_length] = '\0';
	return static_cast<size_t>(end - bytes) + 1;
}

// "seconds 12.345\n" and nothing after it: digits without a leading zero
// (but "0"), exactly three decimals, as the scan writes them.
bool parse_seconds(const char *bytes, size_t length, unsigned long long *milliseconds)
{
	constexpr char key[] = "seconds ";
	constexpr size_t most_digits = 9;
	const size_t key_length = sizeof key - 1;
	if (length < key_length || memcmp(bytes, key, key_length) != 0)
		return false;
	size_t i = key_length, digits = 0;
	unsigned long long value = 0;
	// Takes up to one digit beyond the limit, so that a tenth digit shows up in the count and is
	// refused below.
	for (; i < length && bytes[i] >= '0' && bytes[i] <= '9' && digits <= most_digits;
	     ++i, ++digits)
		value = value * 10 + static_cast<unsigned>(bytes[i] - '0');
	if (digits == 0 || digits > most_digits || (digits > 1 && bytes[key_length] == '0'))
		return false;
	// Exactly five bytes must remain: the point, three decimals and the newline. For "12.345\n"
	// value is 12 here and 12345 after the loop.
	if (length - i != 5 || bytes[i] != '.' || bytes[length - 1] != '\n')
		return false;
	for (size_t d = i + 1; d < i + 4; ++d) {
		if (bytes[d] < '0' || bytes[d] > '9')
			return false;
		value = value * 10 + static_cast<unsigned>(bytes[d] - '0');
	}
	*milliseconds = value;
	return true;
}

} // namespace

// Fills scan as it goes, so after a false return some fields may already be overwritten; use them
// only on true.
bool parse_verdicts(const char *bytes, size_t length, scan_verdicts *scan)
{
	verdict *verdicts = scan->pairs;
	char expected[64];
	if (length == 0 || length > most_verdict_bytes || memchr(bytes, '\0', length) != nullptr)
		return false;
	size_t start = 0;
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		// The line's start is rebuilt from the table and compared whole, which fixes the order of
		// the pairs. The text must fit in expected, since n bytes of it are compared.
		const int n = snprintf(expected, sizeof expected, "%s %d %s ", pair.instruction,
				       pair.width, pair.form[0] ? pair.form : "-");
		const auto prefix = static_cast<size_t>(n);
		// start never passes length, as it moves only over bytes already matched or just past a
		// newline found, so the subtraction cannot wrap.
		if (length - start < prefix || memcmp(bytes + start, expected, prefix) != 0)
			return false;
		start += prefix;
		const char *end =
			static_cast<const char *>(memchr(bytes + start, '\n', length - start));
		if (end == nullptr)
			return false;
		const char *space = static_cast<const char *>(
			memchr(bytes + start, ' ', static_cast<size_t>(end - (bytes + start))));
		if (space == nullptr ||
		    !parse_count(space + 1, static_cast<size_t>(end - (space + 1)),
				 &verdicts[i].values_per_second))
			return false;
		const auto word_length = static_cast<size_t>(space - (bytes + start));
		bool known = false;
		for (size_t w = 0; w < sizeof words / sizeof words[0] && !known; ++w) {
			known = strlen(words[w]) == word_length &&
				memcmp(bytes + start, words[w], word_length) == 0;
			if (known)
				verdicts[i].word = static_cast<verdict_word>(w);
		}
		if (!known)
			return false;
		start = static_cast<size_t>(end - bytes) + 1;
	}
	const size_t used = parse_device(bytes + start, length - start, &scan->device);
	return used > 0 &&
	       parse_seconds(bytes + start + used, length - start - used, &scan->milliseconds);
}

// Returns the length without the terminator, or 0 when the text and its terminator do not fit in
// size bytes.
size_t format_verdicts(const scan_verdicts &v, char *out, size_t size)
{
	size_t used = 0;
	const auto put = [&](const char *format, auto... values) {
		const int n =
			snprintf(out + used, used < size ? size - used : 0, format, values...);
		// Adds the length wanted even when the output was cut, so used reaches size and the final
		// test detects it.
		used += n > 0 ? static_cast<size_t>(n) : 0;
	};
	for (int i = 0; i < verdict_count; ++i) {
		const verdict_pair &pair = verdict_pairs[i];
		put("%s %d %s %s %llu\n", pair.instruction, pair.width,
		    pair.form[0] ? pair.form : "-", words[static_cast<int>(v.pairs[i].word)],
		    v.pairs[i].values_per_second);
	}
	// "-" is the name of no device, and of it alone.
	char name[sizeof v.device.name];
	// An absent device loses any stored name; an empty name otherwise gets a placeholder, because
	// parse_device refuses an empty one.
	snprintf(name, sizeof name, "%s",
		 v.device.word == device_verdict::absent ? "-"
		 : v.device.name[0] != '\0'		 ? v.device.name
							 : "unknown");
	// A space or newline in the name would split the line, so "a b" becomes "a_b".
	for (char *c = name; *c != '\0'; ++c)
		if (!label_character(*c))
			*c = '_';
	put("device %s %s\n", name, device_words[static_cast<int>(v.device.word)]);
	// Padding keeps the decimals in place: 12045 is written as 12.045.
	put("seconds %llu.%03llu\n", v.milliseconds / 1000, v.milliseconds % 1000);
	return used < size ? used : 0;
}
