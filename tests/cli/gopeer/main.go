// gopeer answers, for the command line's tests, what Go's own functions
// make of a text: one question a line on standard input, one answer a line
// on standard output.
//
//	d HEX   time.ParseDuration of the text: "ok NANOSECONDS" or "err"
//	b HEX   strconv.ParseBool of the text:  "ok true", "ok false" or "err"
//	c HEX   filepath.Clean of the text:     "ok HEX"
//	j HEX   filepath.Join("/base/x", text): "ok HEX"
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		kind, arg, _ := strings.Cut(in.Text(), " ")
		raw, err := hex.DecodeString(arg)
		if err != nil {
			fmt.Fprintln(os.Stderr, "gopeer: bad hex:", arg)
			os.Exit(2)
		}
		text := string(raw)
		switch kind {
		case "d":
			if d, err := time.ParseDuration(text); err != nil {
				fmt.Fprintln(out, "err")
			} else {
				fmt.Fprintln(out, "ok", int64(d))
			}
		case "b":
			if b, err := strconv.ParseBool(text); err != nil {
				fmt.Fprintln(out, "err")
			} else {
				fmt.Fprintln(out, "ok", b)
			}
		case "c":
			fmt.Fprintln(out, "ok", hex.EncodeToString([]byte(filepath.Clean(text))))
		case "j":
			fmt.Fprintln(out, "ok", hex.EncodeToString([]byte(filepath.Join("/base/x", text))))
		default:
			fmt.Fprintln(os.Stderr, "gopeer: unknown question:", kind)
			os.Exit(2)
		}
	}
}
