// boltpeer drives the bbolt library for the store's tests and benchmarks:
// it dumps files, checks them, writes fixtures, holds a file open and runs
// the benchmark workloads.
//
//	boltpeer dump FILE
//	boltpeer check FILE
//	boltpeer fixture KIND FILE     (KIND: inline, large, deep, freelist, nofreelist)
//	boltpeer apply FILE            (operations on standard input, one a line)
//	boltpeer hold rw|ro FILE       (prints "ready", holds until standard input ends)
//	boltpeer bench small|bulk|scan DIR   (prints the workload's seconds)
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "boltpeer: "+format+"\n", args...)
	os.Exit(1)
}

func open(path string, opts *bolt.Options) *bolt.DB {
	db, err := bolt.Open(path, 0600, opts)
	if err != nil {
		fail("open %s: %v", path, err)
	}
	return db
}

func dumpBucket(w *bufio.Writer, b *bolt.Bucket) {
	c := b.Cursor()
	for k, v := c.First(); k != nil; k, v = c.Next() {
		if v == nil {
			fmt.Fprintf(w, "N %x\n", k)
		} else {
			fmt.Fprintf(w, "K %x %x\n", k, v)
		}
	}
}

func dump(path string) {
	db := open(path, &bolt.Options{ReadOnly: true, Timeout: time.Second})
	defer db.Close()
	w := bufio.NewWriter(os.Stdout)
	err := db.View(func(tx *bolt.Tx) error {
		return tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			fmt.Fprintf(w, "B %x %d\n", name, b.Sequence())
			dumpBucket(w, b)
			return nil
		})
	})
	if err != nil {
		fail("dump: %v", err)
	}
	w.Flush()
}

func check(path string) {
	db := open(path, &bolt.Options{ReadOnly: true, Timeout: time.Second})
	defer db.Close()
	bad := 0
	err := db.View(func(tx *bolt.Tx) error {
		for e := range tx.Check() {
			fmt.Println(e)
			bad++
		}
		return nil
	})
	if err != nil {
		fail("check: %v", err)
	}
	if bad > 0 {
		os.Exit(1)
	}
}

func put(tx *bolt.Tx, bucket string, key, value []byte) {
	b, err := tx.CreateBucketIfNotExists([]byte(bucket))
	if err != nil {
		fail("bucket %q: %v", bucket, err)
	}
	if err := b.Put(key, value); err != nil {
		fail("put: %v", err)
	}
}

func pattern(n int, seed byte) []byte {
	v := make([]byte, n)
	for i := range v {
		v[i] = seed + byte(i*7)
	}
	return v
}

func update(db *bolt.DB, fn func(tx *bolt.Tx) error) {
	if err := db.Update(fn); err != nil {
		fail("update: %v", err)
	}
}

func fixture(kind, path string) {
	switch kind {
	case "inline":
		db := open(path, nil)
		update(db, func(tx *bolt.Tx) error {
			put(tx, "small", []byte("a"), []byte("1"))
			put(tx, "small", []byte("b"), []byte{})
			put(tx, "small", []byte("c"), []byte("three"))
			if _, err := tx.CreateBucket([]byte("empty")); err != nil {
				return err
			}
			b, _ := tx.CreateBucket([]byte("counted"))
			b.SetSequence(41)
			b.NextSequence()
			b.Put([]byte("k"), []byte("v"))
			n, _ := b.CreateBucket([]byte("nested"))
			n.Put([]byte("x"), []byte("y"))
			put(tx, "paged", []byte("p"), pattern(3000, 1))
			return nil
		})
		db.Close()
	case "large":
		db := open(path, nil)
		update(db, func(tx *bolt.Tx) error {
			put(tx, "big", []byte("a-small"), []byte("tiny"))
			put(tx, "big", []byte("b-page"), pattern(5000, 2))
			put(tx, "big", []byte("c-huge"), pattern(300000, 3))
			put(tx, "big", []byte("d-small"), []byte("tail"))
			return nil
		})
		db.Close()
	case "deep":
		db := open(path, &bolt.Options{PageSize: 1024})
		for t := 0; t < 4; t++ {
			update(db, func(tx *bolt.Tx) error {
				for i := t; i < 20000; i += 4 {
					put(tx, "many", []byte(fmt.Sprintf("key-%08d", i*7919%20000)), pattern(60, byte(i)))
				}
				return nil
			})
		}
		update(db, func(tx *bolt.Tx) error {
			b := tx.Bucket([]byte("many"))
			for i := 0; i < 20000; i += 3 {
				b.Delete([]byte(fmt.Sprintf("key-%08d", i)))
			}
			return nil
		})
		db.Close()
	case "freelist":
		db := open(path, &bolt.Options{PageSize: 1024})
		update(db, func(tx *bolt.Tx) error {
			put(tx, "keep", []byte("k"), []byte("v"))
			put(tx, "gone", []byte("huge"), pattern(70000*1024, 4))
			return nil
		})
		update(db, func(tx *bolt.Tx) error { return tx.DeleteBucket([]byte("gone")) })
		update(db, func(tx *bolt.Tx) error {
			put(tx, "keep", []byte("after"), []byte("delete"))
			return nil
		})
		db.Close()
	case "nofreelist":
		// A file whose metas keep no freelist: the reader rebuilds it.
		db := open(path, &bolt.Options{NoFreelistSync: true})
		for t := 0; t < 3; t++ {
			update(db, func(tx *bolt.Tx) error {
				for i := 0; i < 500; i++ {
					put(tx, "rebuilt", []byte(fmt.Sprintf("k%04d", (i*31+t*7)%600)), pattern(40+t, byte(i)))
				}
				return nil
			})
		}
		db.Close()
	default:
		fail("unknown fixture %q", kind)
	}
}

// apply runs the operations of standard input, each line one of
//
//	put BUCKET KEY VALUE | del BUCKET KEY | seq BUCKET N | drop BUCKET | commit
//
// with every field in hex; "commit" ends one transaction and starts another.
func apply(path string) {
	db := open(path, nil)
	defer db.Close()
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 64<<20)
	var ops [][]string
	run := func() {
		update(db, func(tx *bolt.Tx) error {
			for _, f := range ops {
				args := make([][]byte, len(f)-1)
				for i, a := range f[1:] {
					args[i], _ = hex.DecodeString(a)
				}
				switch f[0] {
				case "put":
					value := []byte{}
					if len(args) > 2 {
						value = args[2]
					}
					put(tx, string(args[0]), args[1], value)
				case "del":
					if b := tx.Bucket(args[0]); b != nil {
						b.Delete(args[1])
					}
				case "seq":
					b, _ := tx.CreateBucketIfNotExists(args[0])
					n, _ := strconv.ParseUint(f[2], 10, 64)
					b.SetSequence(n)
				case "drop":
					tx.DeleteBucket(args[0])
				}
			}
			return nil
		})
		ops = nil
	}
	for sc.Scan() {
		f := strings.Fields(sc.Text())
		if len(f) == 0 {
			continue
		}
		if f[0] == "commit" {
			run()
			continue
		}
		ops = append(ops, f)
	}
	if len(ops) > 0 {
		run()
	}
}

func hold(mode, path string) {
	opts := &bolt.Options{ReadOnly: mode == "ro"}
	db := open(path, opts)
	fmt.Println("ready")
	io.Copy(io.Discard, os.Stdin)
	db.Close()
}

// benchKey spreads the keys over the key space, as hashes do.
func benchKey(i uint64) []byte {
	z := i + 0x9E3779B97F4A7C15
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
	z = (z ^ (z >> 27)) * 0x94D049BB133111EB
	z ^= z >> 31
	k := make([]byte, 16)
	binary.BigEndian.PutUint64(k, z)
	binary.BigEndian.PutUint64(k[8:], i)
	return k
}

var benchValue = bytes.Repeat([]byte("v"), 32)

// bulkKey ascends, as sequence and serial keys do; hashed keys would make
// one transaction of 100,000 puts quadratic in bbolt.
func bulkKey(i uint64) []byte {
	k := benchKey(i)
	binary.BigEndian.PutUint64(k, i)
	return k
}

func bulk(db *bolt.DB) {
	update(db, func(tx *bolt.Tx) error {
		b, _ := tx.CreateBucketIfNotExists([]byte("bench"))
		for i := uint64(0); i < 100000; i++ {
			if err := b.Put(bulkKey(i), benchValue); err != nil {
				return err
			}
		}
		return nil
	})
}

func bench(workload, dir string) {
	path := filepath.Join(dir, "bolt-"+workload+".db")
	os.Remove(path)
	defer os.Remove(path)
	db := open(path, nil)
	defer db.Close()
	var elapsed time.Duration
	switch workload {
	case "small":
		start := time.Now()
		for i := uint64(0); i < 1000; i++ {
			update(db, func(tx *bolt.Tx) error {
				b, err := tx.CreateBucketIfNotExists([]byte("bench"))
				if err != nil {
					return err
				}
				return b.Put(benchKey(i), benchValue)
			})
		}
		elapsed = time.Since(start)
	case "bulk":
		start := time.Now()
		bulk(db)
		elapsed = time.Since(start)
	case "scan":
		bulk(db)
		n, size := 0, 0
		start := time.Now()
		db.View(func(tx *bolt.Tx) error {
			c := tx.Bucket([]byte("bench")).Cursor()
			for k, v := c.First(); k != nil; k, v = c.Next() {
				n++
				size += len(k) + len(v)
			}
			return nil
		})
		elapsed = time.Since(start)
		if n != 100000 {
			fail("scan saw %d keys", n)
		}
	default:
		fail("unknown workload %q", workload)
	}
	fmt.Printf("%.9f\n", elapsed.Seconds())
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: boltpeer dump|check|fixture|apply|hold|bench ...")
	}
	switch a := os.Args[1:]; a[0] {
	case "dump":
		dump(a[1])
	case "check":
		check(a[1])
	case "fixture":
		fixture(a[1], a[2])
	case "apply":
		apply(a[1])
	case "hold":
		hold(a[1], a[2])
	case "bench":
		bench(a[1], a[2])
	default:
		fail("unknown mode %q", a[0])
	}
}
