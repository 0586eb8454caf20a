// Interactive console menu for the DDS synthesizer board's AD9912 (bench
// use; nothing in the firmware starts it).
#include <cstdio>

#include "hardware/TQCONT.h"
#include "hardware/TQSG2040_DDS.h"

int32_t tqsg2040_dds_testStreams(DdsBoardRecord* board, std::FILE* in, std::FILE* out) {
  TQSG2040_DDS_powerUp(board);
  int state = 0;
  unsigned char entered = 0;  // shared by the magnitude and phase prompts
  // Every read that finds no number ends the menu: at the end of input (or
  // on text that is no number) it returns instead of spinning.
  for (;;) {
    switch (state) {
      case 0: {
        std::fprintf(out, "\n\nTQSG2040_dds_Menu\n1 Set FTW\n2 Set FSC\n3 Spurkiller\n");
        if (std::fscanf(in, "\n%d", &state) != 1) return 0;
        break;
      }
      case 1: {
        std::fprintf(out, "Enter FTW:");
        unsigned long long ftw = 0;
        if (std::fscanf(in, "%llu", &ftw) != 1) return 0;
        if (ftw == 0) {
          state = 0;
        } else {
          AD9912_setFtw(board->ad9912, ftw);
        }
        break;
      }
      case 2: {
        std::fprintf(out, "Enter FSC:");
        unsigned short fsc = 0;
        if (std::fscanf(in, "%hu", &fsc) != 1) return 0;
        if (fsc <= 1023) {
          AD9912_setFsc(board->ad9912, fsc);
        } else {
          state = 0;
        }
        break;
      }
      case 3: {
        AD9912_sendByte(board->ad9912, 0x500, 1);
        AD9912_sendByte(board->ad9912, 0x13, 0x80);
        AD9912_sendByte(board->ad9912, 0x500, 0x81);
        while (entered != 1) {
          AD9912_sendByte(board->ad9912, 0x501, entered);
          std::fprintf(out, "Enter Magnitude:");
          if (std::fscanf(in, "%hhu", &entered) != 1) return 0;
        }
        AD9912_sendByte(board->ad9912, 0x13, 0);
        while (entered != 2) {
          AD9912_sendByte(board->ad9912, 0x504, entered & 1);
          std::fprintf(out, "Enter Phase1:");
          if (std::fscanf(in, "%hhu", &entered) != 1) return 0;
          AD9912_sendByte(board->ad9912, 0x504, entered);
          std::fprintf(out, "Enter Phase2:");
          if (std::fscanf(in, "%hhu", &entered) != 1) return 0;
        }
        state = 0;
        break;
      }
      default:
        state = 0;
        break;
    }
    TQCONT_ioupdate();
  }
}

int32_t tqsg2040_dds_test(DdsBoardRecord* board) { return tqsg2040_dds_testStreams(board, stdin, stdout); }
