/* make_xlsx.c: xlsx files as libxlsxwriter writes them, for the spreadsheet reader's tests and bench.
 *
 *   make_xlsx kinds OUT.xlsx [1904]   dates, times, durations, formulas with cached results, booleans
 *                                     and rich strings; with 1904 the dates are written as 1904 serials
 *                                     (the library has no switch for the flag itself)
 *   make_xlsx big OUT.xlsx ROWS       ROWS rows of ten columns: names, amounts, dates and texts
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xlsxwriter.h>

/* Writes a single sheet with a heading row and two data rows, so that column c of row 1 holds the
   kind named by heads[c]. Returns 0 only when workbook_close, which writes the file and frees the
   workbook, reports no error. */
static int kinds(const char *path, int date1904) {
    lxw_workbook *book = workbook_new(path);
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Kinds");
    lxw_format *date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    lxw_format *stamp = workbook_add_format(book);
    format_set_num_format(stamp, "dd/mm/yyyy hh:mm:ss");
    lxw_format *time = workbook_add_format(book);
    format_set_num_format(time, "hh:mm");
    lxw_format *duration = workbook_add_format(book);
    format_set_num_format(duration, "[h]:mm:ss");
    lxw_format *money = workbook_add_format(book);
    format_set_num_format(money, "\"USD\" #,##0.00");
    lxw_format *bold = workbook_add_format(book);
    format_set_bold(bold);
    /* A day's 1904 serial is 1462 lower than its 1900 serial: 45292 (2024-01-01) is written as
       43830. Only the Date and Stamp cells are shifted. Time and Span are amounts of time, not
       days on a calendar, so they stay as they are. */
    const double offset = date1904 ? 1462 : 0;

    const char *heads[] = {"Text", "Date", "Stamp", "Time", "Span", "Formula", "Flag", "Money", "Rich"};
    for (int c = 0; c < 9; ++c) worksheet_write_string(sheet, 0, c, heads[c], NULL);
    worksheet_write_string(sheet, 1, 0, "plain", NULL);
    worksheet_write_number(sheet, 1, 1, 45292 - offset, date);
    worksheet_write_number(sheet, 1, 2, 45292.75 - offset, stamp);
    worksheet_write_number(sheet, 1, 3, 0.5, time);
    /* The serial counts days, so 1.25 is 30 hours. The brackets in [h] keep the hours from
       wrapping at 24, which gives 30:00:00 and not 06:00:00. */
    worksheet_write_number(sheet, 1, 4, 1.25, duration);
    /* The library calculates nothing; the result passed here is what gets stored beside the
       formula. */
    worksheet_write_formula_num(sheet, 1, 5, "=2*21", NULL, 42);
    worksheet_write_boolean(sheet, 1, 6, 1, NULL);
    worksheet_write_number(sheet, 1, 7, 1234.5, money);
    lxw_rich_string_tuple first = {.format = bold, .string = "bold "};
    lxw_rich_string_tuple second = {.format = NULL, .string = "plain"};
    /* The closing NULL ends the list of fragments; the library finds their number by it. */
    lxw_rich_string_tuple *rich[] = {&first, &second, NULL};
    worksheet_write_rich_string(sheet, 1, 8, rich, NULL);
    worksheet_write_string(sheet, 2, 0, "second", NULL);
    /* The half day is noon, which the date-only format hides though the stored value keeps it. The
       columns this row leaves out have no value. */
    worksheet_write_number(sheet, 2, 1, 45293.5 - offset, date);
    worksheet_write_formula_str(sheet, 2, 5, "=\"a\"&\"b\"", NULL, "ab");
    worksheet_write_boolean(sheet, 2, 6, 0, NULL);
    return workbook_close(book) == LXW_NO_ERROR ? 0 : 1;
}

static int big(const char *path, long rows) {
    /* With constant_memory only the current row is held, so memory doesn't grow with ROWS, but
       rows must be written in ascending order, as the loop does. */
    lxw_workbook_options options = {.constant_memory = LXW_TRUE, .tmpdir = NULL, .use_zip64 = LXW_TRUE};
    lxw_workbook *book = workbook_new_opt(path, &options);
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Data");
    lxw_format *date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    const char *names[] = {"Ada Lovelace", "Grace Hopper", "Alan Turing", "Edsger Dijkstra", "Barbara Liskov"};
    char text[64];
    unsigned seed = 7;
    for (long r = 0; r < rows; ++r) {
        /* The fixed start value and the unsigned wraparound make every run produce the same cells.
           With a 32-bit unsigned the first row gets seed 3429651764, hence names[4], 517.64,
           serial 43764 and "note 677, with a comma". */
        seed = seed * 1103515245u + 12345u;
        worksheet_write_string(sheet, r, 0, names[seed % 5], NULL);
        worksheet_write_number(sheet, r, 1, (double)(seed % 100000) / 100, NULL);
        worksheet_write_number(sheet, r, 2, 40000 + seed % 9000, date);
        snprintf(text, sizeof text, "note %u, with a comma", seed % 997);
        worksheet_write_string(sheet, r, 3, text, NULL);
        for (int c = 4; c < 10; ++c) worksheet_write_number(sheet, r, c, (double)((seed >> c) % 1000), NULL);
    }
    return workbook_close(book) == LXW_NO_ERROR ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "kinds") == 0) return kinds(argv[2], argc > 3 && strcmp(argv[3], "1904") == 0);
    /* Text that isn't a number makes atol return 0, which gives a sheet without rows. */
    if (argc == 4 && strcmp(argv[1], "big") == 0) return big(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: make_xlsx kinds OUT.xlsx [1904] | make_xlsx big OUT.xlsx ROWS\n");
    return 2;
}
