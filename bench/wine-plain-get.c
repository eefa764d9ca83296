/* The yardstick of bench/wine-throughput: a plain libcurl GET of URL into FILE, flushed to
 * stable storage, linked statically with the exe's own libraries. Prints the seconds from the
 * request to the flushed file.
 *
 *   wine-plain-get.exe URL CA-FILE FILE */
#include <curl/curl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

static size_t put(char* data, size_t size, size_t count, void* file) {
  return fwrite(data, size, count, file);
}

int main(int argc, char** argv) {
  LARGE_INTEGER hz, start, end;
  if (argc != 4)
    return 2;
  FILE* out = fopen(argv[3], "wb");
  CURL* h = curl_easy_init();
  if (!out || !h)
    return 1;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, put);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, out);
  QueryPerformanceFrequency(&hz);
  QueryPerformanceCounter(&start);
  CURLcode rc = curl_easy_perform(h);
  int flushed = fflush(out) == 0 && _commit(_fileno(out)) == 0;
  QueryPerformanceCounter(&end);
  if (fclose(out) != 0 || rc != CURLE_OK || !flushed)
    return 1;
  printf("%.4f\n", (double)(end.QuadPart - start.QuadPart) / (double)hz.QuadPart);
  return 0;
}
